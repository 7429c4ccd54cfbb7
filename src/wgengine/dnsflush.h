// Flushing the host's DNS cache after the network changed: the host's own
// resolver may hold answers that only made sense on the old network. Runs
// coalesce: at most one at a time, and requests made while one runs bring
// exactly one more run after it.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "util/logger.h"

namespace wgengine {

class CoalescedRunner : public std::enable_shared_from_this<CoalescedRunner> {
 public:
  // Starts the operation; it calls `done` on the loop once it has finished.
  using Run = std::function<void(std::function<void()> done)>;
  explicit CoalescedRunner(Run run) : run_(std::move(run)) {}

  void Request();

 private:
  void Start();

  Run run_;
  bool running_ = false;
  bool again_ = false;
};

// The host's DNS cache flush ("ipconfig /flushdns" in a process of its own,
// on Windows), or empty on a host whose cache the node leaves alone.
CoalescedRunner::Run HostDNSCacheFlush(boost::asio::any_io_executor executor, util::Logf logf);

}  // namespace wgengine
