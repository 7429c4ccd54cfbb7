// Change notices from a NETLINK_ROUTE socket that joined the link, IPv4 and
// IPv6 address and route groups, read on the loop.
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/netmon/nlsocket_linux.h"
#include "net/netmon/osmon.h"
#include "util/format.h"

namespace netmon {

namespace {

namespace asio = boost::asio;

// Maps a message type to the text passed to onMessage; any other type yields the generic
// "netlink".
const char* MessageName(uint16_t type) {
  switch (type) {
    case RTM_NEWLINK: return "RTM_NEWLINK";
    case RTM_DELLINK: return "RTM_DELLINK";
    case RTM_NEWADDR: return "RTM_NEWADDR";
    case RTM_DELADDR: return "RTM_DELADDR";
    case RTM_NEWROUTE: return "RTM_NEWROUTE";
    case RTM_DELROUTE: return "RTM_DELROUTE";
    default: return "netlink";
  }
}

// Handlers capture shared_from_this, so the monitor has to be owned by a shared_ptr, as
// NewOSMonitor makes it.
class NetlinkMonitor : public OSMonitor, public std::enable_shared_from_this<NetlinkMonitor> {
 public:
  // The stream descriptor gets a dup of the socket's descriptor, so closing fd_ in Close leaves
  // sock_'s own descriptor to its destructor and neither is closed twice.
  NetlinkMonitor(asio::any_io_executor ex, netlink::Socket sock)
      : sock_(std::move(sock)), fd_(ex, ::dup(sock_.fd())), retry_(ex) {}

  // The callbacks are stored before the first wait because every handler calls them.
  void Start(MessageFunc onMessage, ErrorFunc onError) override {
    onMessage_ = std::move(onMessage);
    onError_ = std::move(onError);
    Wait();
  }

  // closed_ is set first so handlers already queued return without calling back; cancelling aborts
  // the pending wait and the retry timer.
  void Close() override {
    closed_ = true;
    boost::system::error_code ec;
    fd_.cancel(ec);
    fd_.close(ec);
    retry_.cancel();
  }

 private:
  void Wait() {
    if (closed_) return;
    fd_.async_wait(asio::posix::stream_descriptor::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
      // operation_aborted comes from Close's cancel; both cases end the chain of waits silently.
      if (self->closed_ || ec == asio::error::operation_aborted) return;
      if (ec) return self->Fail(util::Error::FromCode(ec, "netlink wait: " + ec.message()));
      self->Drain();
    });
  }

  // Reads every datagram waiting, each message a notice.
  void Drain() {
    for (;;) {
      // MSG_DONTWAIT stops the loop from blocking once the queue is empty; MSG_TRUNC gives the
      // full datagram length for the size check below.
      const ssize_t n = ::recv(fd_.native_handle(), buf_.data(), buf_.size(), MSG_DONTWAIT | MSG_TRUNC);
      if (n < 0) {
        // Queue empty: arming the next readiness wait keeps the chain going.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Wait();
        if (errno == EINTR) continue;
        const int err = errno;
        auto failure = util::Errorf("netlink receive: %s", std::strerror(err));
        // Any failure other than ENOBUFS goes to Fail, which rearms the wait after one second.
        if (err != ENOBUFS) return Fail(failure);
        // The kernel dropped notices: something changed unseen. The socket
        // reads on as before.
        onError_(failure);
        // Also sent as a notice so the receiver reacts to the changes it missed.
        onMessage_("netlink overflow");
        // A callback may have closed the monitor; reading on would call into it again.
        if (closed_) return;
        continue;
      }
      // A datagram over 64 KiB: its notices are lost and reported as one message.
      if (static_cast<size_t>(n) > buf_.size()) {
        onMessage_("netlink truncated");
        continue;
      }
      auto msgs = netlink::SplitMessages(std::span<const uint8_t>(buf_.data(), static_cast<size_t>(n)));
      if (!msgs) {
        onMessage_("netlink malformed");
        continue;
      }
      // Only each message's type is passed on; bodies are not read.
      for (const auto& m : *msgs) onMessage_(MessageName(m.type));
      if (closed_) return;
    }
  }

  // Reports the error, then waits one second before rearming the read wait unless a callback
  // closed the monitor; a cancelled timer ends the chain.
  void Fail(const util::Error& err) {
    onError_(err);
    if (closed_) return;
    retry_.expires_after(std::chrono::seconds(1));
    retry_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->Wait();
    });
  }

  // Held for the monitor's lifetime; all reads go through fd_'s duplicate.
  netlink::Socket sock_;
  asio::posix::stream_descriptor fd_;
  asio::steady_timer retry_;
  // One buffer reused by every read, large enough for a 64 KiB datagram.
  std::vector<uint8_t> buf_ = std::vector<uint8_t>(64 * 1024);
  MessageFunc onMessage_;
  ErrorFunc onError_;
  bool closed_ = false;
};

// Owns the shared monitor so that its handlers keep it alive until they end.
class NetlinkMonitorHandle : public OSMonitor {
 public:
  explicit NetlinkMonitorHandle(std::shared_ptr<NetlinkMonitor> m) : m_(std::move(m)) {}
  // Closing here cancels pending handlers; once they run and drop their references, the last one
  // frees the monitor.
  ~NetlinkMonitorHandle() override { m_->Close(); }
  void Start(MessageFunc onMessage, ErrorFunc onError) override { m_->Start(std::move(onMessage), std::move(onError)); }
  void Close() override { m_->Close(); }

 private:
  std::shared_ptr<NetlinkMonitor> m_;
};

}  // namespace

util::Result<std::unique_ptr<OSMonitor>> NewOSMonitor(asio::any_io_executor executor, util::Logf) {
  // The five groups match the six message types MessageName names.
  auto sock = netlink::Socket::Open(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                    RTMGRP_IPV6_ROUTE);
  if (!sock) return util::Errorf("dialing netlink socket: %w", sock.error());
  // make_shared is required by shared_from_this in the handlers; the returned handle holds the
  // only lasting reference.
  auto m = std::make_shared<NetlinkMonitor>(std::move(executor), std::move(*sock));
  return std::unique_ptr<OSMonitor>(std::make_unique<NetlinkMonitorHandle>(std::move(m)));
}

}  // namespace netmon
