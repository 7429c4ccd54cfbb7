/*
 * Wraps a NETLINK_ROUTE socket: Open creates and binds it, joining any multicast groups asked for,
 * and Request sends one message tagged with a fresh sequence number, then reads datagrams, splits
 * them into messages and hands those with that number to a callback until a done marker, an error
 * reply or, for a request that is not a dump, the first answer. Failing system calls become errors
 * carrying the errno and its text.
 */
#include "net/netmon/nlsocket_linux.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/format.h"

namespace netmon::netlink {

namespace {

// Wraps an errno value as a system-category error code whose text names the step, e.g. "netlink
// bind: " followed by strerror's text.
util::Error Errno(const char* what, int err) {
  return util::Error::FromCode(boost::system::error_code(err, boost::system::system_category()),
                               util::Sprintf("netlink %s: %s", what, std::strerror(err)));
}

}  // namespace

util::Result<Socket> Socket::Open(uint32_t groups) {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return Errno("socket", errno);
  // Owned from here on, so each early return below closes the descriptor through the destructor.
  Socket s(fd);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  // nl_pid stays 0, so the kernel picks the socket's port id.
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return Errno("bind", errno);
  // The kernel answers at once; the limit only keeps a lost answer from
  // hanging the caller.
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

util::Error Socket::Request(uint16_t type, uint16_t flags, std::span<const uint8_t> body,
                            const std::function<void(const Message&)>& each) {
  // Each request gets the next number, so answers to an earlier request that timed out are told
  // apart below and skipped.
  const uint32_t seq = ++seq_;
  std::vector<uint8_t> req(NLMSG_HDRLEN + body.size());
  nlmsghdr h{};
  h.nlmsg_len = static_cast<uint32_t>(req.size());
  h.nlmsg_type = type;
  h.nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  h.nlmsg_seq = seq;
  std::memcpy(req.data(), &h, sizeof h);
  if (!body.empty()) std::memcpy(req.data() + NLMSG_HDRLEN, body.data(), body.size());
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return Errno("send", errno);
  }
  // A dump ends only at NLMSG_DONE; any other request ends at its first answer or acknowledgment.
  const bool dump = (flags & NLM_F_DUMP) == NLM_F_DUMP;
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    // MSG_TRUNC makes recv report the datagram's full length even when it exceeds buf, so the
    // check below catches a cut answer instead of parsing it.
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_TRUNC);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Once the two-second receive limit passes, recv fails with EAGAIN and the request ends as
      // this error.
      return Errno("receive", errno);
    }
    if (static_cast<size_t>(n) > buf.size()) return util::Errorf("netlink: answer of %d bytes truncated", int(n));
    auto msgs = SplitMessages(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    if (!msgs) return msgs.error();
    for (const auto& m : *msgs) {
      if (m.seq != seq) continue;  // a late answer to an earlier request, or a notice
      if (m.type == NLMSG_DONE) return {};
      if (m.type == NLMSG_ERROR) {
        auto code = ParseErrorCode(m.body);
        if (!code) return code.error();
        // A zero code is an acknowledgment: it is the whole answer of a single request, while a
        // dump reads on to its done marker.
        if (*code != 0) return Errno("request", *code);
        if (!dump) return {};
        continue;
      }
      each(m);
      // For a single request, further messages in the same datagram are never looked at.
      if (!dump) return {};
    }
  }
}

}  // namespace netmon::netlink
