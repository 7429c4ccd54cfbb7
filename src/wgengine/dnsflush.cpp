#include "wgengine/dnsflush.h"

namespace wgengine {

void CoalescedRunner::Request() {
  if (running_) {
    again_ = true;
    return;
  }
  Start();
}

void CoalescedRunner::Start() {
  running_ = true;
  run_([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->running_ = false;
    if (self->again_) {
      self->again_ = false;
      self->Start();
    }
  });
}

#ifndef _WIN32
// The node never changes the resolver of a Linux host, so nothing it cached
// needs flushing.
CoalescedRunner::Run HostDNSCacheFlush(boost::asio::any_io_executor, util::Logf) { return {}; }
#endif

}  // namespace wgengine
