#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wgengine/magicsock/batchio.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace magicsock {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr size_t kMessages = 32;
// With receive offload one buffer holds a run of segments, up to the
// largest UDP payload.
constexpr size_t kOffloadBuffer = 65535;
// The kernel takes at most 64 segments per message, and the segments of one
// message must fit one UDP datagram.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr int kForcedBufferSize = 7 << 20;

boost::system::error_code LastError() { return {errno, boost::system::system_category()}; }

}  // namespace

struct UDPBatchIO::State {
  bool offload;
  bool gso = false, gro = false;
  size_t slot = kMaxPlainDatagram;
  std::vector<uint8_t> arena;
  std::array<mmsghdr, kMessages> msgs{};
  std::array<iovec, kMessages> iovs{};
  std::array<sockaddr_storage, kMessages> names{};
  std::array<std::array<char, CMSG_SPACE(sizeof(int))>, kMessages> controls{};

  // Sending: one message per run of datagrams (per datagram without
  // offload), the datagrams' buffers as its pieces.
  std::vector<mmsghdr> out;
  std::vector<iovec> pieces;
  std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> segment_sizes;
  std::vector<size_t> datagrams_of;  // datagrams carried by each message
  std::vector<std::pair<size_t, size_t>> runs;  // [first, end) of each message

  size_t SendMessages(int fd, const udp::endpoint& to, std::span<const std::span<const uint8_t>> datagrams,
                      boost::system::error_code& ec);
};

UDPBatchIO::UDPBatchIO(bool offload) : s_(std::make_unique<State>()) { s_->offload = offload; }
UDPBatchIO::~UDPBatchIO() = default;

bool UDPBatchIO::SendOffload() const { return s_->gso; }
bool UDPBatchIO::ReceiveOffload() const { return s_->gro; }

void UDPBatchIO::Prepare(udp::socket& sock) {
  const int fd = sock.native_handle();
  // Only a privileged process may go past the system's buffer limit; for
  // others these fail and the sizes asked for before stay.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kForcedBufferSize, sizeof kForcedBufferSize);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kForcedBufferSize, sizeof kForcedBufferSize);
  s_->gso = s_->gro = false;
  if (s_->offload) {
    int segment = 0;
    socklen_t len = sizeof segment;
    s_->gso = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &segment, &len) == 0;
    const int on = 1;
    s_->gro = setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
  }
  s_->slot = s_->gro ? kOffloadBuffer : kMaxPlainDatagram;
  s_->arena.assign(s_->slot * kMessages, 0);
}

asio::awaitable<boost::system::error_code> UDPBatchIO::Receive(udp::socket& sock, std::vector<ReceivedDatagram>& out) {
  out.clear();
  State& s = *s_;
  if (s.arena.empty()) Prepare(sock);
  for (;;) {
    for (size_t i = 0; i < kMessages; i++) {
      s.iovs[i] = {s.arena.data() + i * s.slot, s.slot};
      msghdr& h = s.msgs[i].msg_hdr;
      h = {};
      h.msg_name = &s.names[i];
      h.msg_namelen = sizeof s.names[i];
      h.msg_iov = &s.iovs[i];
      h.msg_iovlen = 1;
      h.msg_control = s.controls[i].data();
      h.msg_controllen = s.controls[i].size();
    }
    const int n = recvmmsg(sock.native_handle(), s.msgs.data(), kMessages, MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; i++) {
        const msghdr& h = s.msgs[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) continue;  // larger than any datagram of ours
        udp::endpoint from;
        std::memcpy(from.data(), h.msg_name, std::min<size_t>(h.msg_namelen, from.capacity()));
        from.resize(h.msg_namelen);
        size_t segment = s.msgs[i].msg_len;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof size);
            if (size > 0) segment = static_cast<size_t>(size);
          }
        }
        uint8_t* base = s.arena.data() + static_cast<size_t>(i) * s.slot;
        for (size_t off = 0; off < s.msgs[i].msg_len; off += segment) {
          const size_t len = std::min(segment, s.msgs[i].msg_len - off);
          out.push_back({std::span(base + off, len), from});
        }
      }
      if (!out.empty()) co_return boost::system::error_code();
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return LastError();
    auto [ec] = co_await sock.async_wait(udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
}

size_t UDPBatchIO::Send(udp::socket& sock, const udp::endpoint& to, std::span<const std::span<const uint8_t>> datagrams,
                        boost::system::error_code& ec) {
  ec = {};
  size_t sent = 0;
  while (sent < datagrams.size()) {
    const bool gso = s_->gso;
    sent += s_->SendMessages(sock.native_handle(), to, datagrams.subspan(sent), ec);
    // A kernel or device without checksum offload refuses segmentation:
    // the rest goes one message per datagram from now on.
    if (gso && ec == boost::system::errc::io_error) {
      s_->gso = false;
      ec = {};
      continue;
    }
    break;
  }
  return sent;
}

// Sends the datagrams; returns how many the socket took. A full socket
// buffer drops the rest without an error.
size_t UDPBatchIO::State::SendMessages(int fd, const udp::endpoint& to,
                                       std::span<const std::span<const uint8_t>> datagrams,
                                       boost::system::error_code& ec) {
  out.clear();
  pieces.clear();
  datagrams_of.clear();
  pieces.reserve(datagrams.size());
  segment_sizes.resize(std::max(segment_sizes.size(), datagrams.size()));
  // Runs: equal-sized datagrams, the last of a run may be shorter.
  runs.clear();
  for (size_t i = 0; i < datagrams.size();) {
    size_t j = i + 1, bytes = datagrams[i].size();
    if (gso) {
      const size_t size = datagrams[i].size();
      while (j < datagrams.size() && j - i < kMaxSegments && bytes + datagrams[j].size() <= kMaxSegmentedBytes &&
             datagrams[j].size() <= size) {
        bytes += datagrams[j].size();
        if (datagrams[j++].size() < size) break;
      }
    }
    runs.emplace_back(i, j);
    i = j;
  }
  for (const auto& b : datagrams) pieces.push_back({const_cast<uint8_t*>(b.data()), b.size()});
  out.resize(runs.size());
  for (size_t m = 0; m < runs.size(); m++) {
    const auto [first, end] = runs[m];
    msghdr& h = out[m].msg_hdr;
    h = {};
    h.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    h.msg_namelen = static_cast<socklen_t>(to.size());
    h.msg_iov = &pieces[first];
    h.msg_iovlen = end - first;
    if (end - first > 1) {
      auto& control = segment_sizes[m];
      h.msg_control = control.data();
      h.msg_controllen = control.size();
      cmsghdr* c = CMSG_FIRSTHDR(&h);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const auto size = static_cast<uint16_t>(datagrams[first].size());
      std::memcpy(CMSG_DATA(c), &size, sizeof size);
    }
    datagrams_of.push_back(end - first);
  }
  size_t done = 0, taken = 0;
  while (done < out.size()) {
    const int n = sendmmsg(fd, out.data() + done, static_cast<unsigned>(out.size() - done), MSG_DONTWAIT);
    if (n > 0) {
      for (int k = 0; k < n; k++) taken += datagrams_of[done + k];
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    // A full socket buffer: the rest is dropped like any datagram on a full link.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return taken;
    ec = LastError();
    return taken;
  }
  return taken;
}

}  // namespace magicsock
