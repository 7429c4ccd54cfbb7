/*
 * POSIX ICMP echo. Open prefers an unprivileged datagram ICMP socket, falls back to a raw one, and
 * otherwise fails with ErrPermission; it picks a random identifier and starting sequence. Each
 * Send registers a pending entry under its sequence number in `waiting`. At most one reader
 * coroutine at a time drains the socket, records the round-trip time and wakes the matching sender
 * by cancelling its `done` context. The last sender to leave cancels the socket, which stops the
 * reader.
 */
#include <netinet/in.h>

#include <map>
#include <random>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/netcheck/pinger.h"
#include "util/format.h"

namespace netcheck {

namespace asio = boost::asio;

namespace {

// Opens a socket of the given kind; a failing `open` is returned as its error code.
template <class Socket, class Protocol>
util::Result<std::unique_ptr<Socket>> openICMP(asio::any_io_executor ex, Protocol proto) {
  auto s = std::make_unique<Socket>(ex);
  boost::system::error_code ec;
  s->open(proto, ec);
  if (ec) return util::Error::FromCode(ec);
  return s;
}

}  // namespace

struct Pinger::impl {
  // One of the two: a "ping" datagram socket (the kernel owns the
  // identifier and strips the IP header) or a raw ICMP socket.
  std::unique_ptr<asio::basic_datagram_socket<asio::generic::datagram_protocol>> dgram;
  std::unique_ptr<asio::basic_raw_socket<asio::generic::raw_protocol>> raw;
  // Only compared for raw sockets; datagram sockets have a kernel-chosen identifier.
  uint16_t id = 0;
  uint16_t seq = 0;
  // True while a reader coroutine runs, so a second Send never starts another.
  bool reading = false;
  struct pending {
    std::vector<uint8_t> data;
    std::chrono::steady_clock::time_point sent;
    std::optional<Duration> rtt;
    util::Context done;
  };
  // Points into pending objects on Send frames; each Send erases its own entry before its object
  // goes away.
  std::map<uint16_t, pending*> waiting;
  std::vector<uint8_t> buf = std::vector<uint8_t>(1500);
};

Pinger::Pinger(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
Pinger::~Pinger() = default;

util::Result<std::shared_ptr<Pinger>> Pinger::Open(asio::any_io_executor ex) {
  auto p = std::make_unique<impl>();
  auto dgram = openICMP<asio::basic_datagram_socket<asio::generic::datagram_protocol>>(
      ex, asio::generic::datagram_protocol(AF_INET, IPPROTO_ICMP));
  if (dgram) {
    p->dgram = std::move(*dgram);
  } else {
    auto raw = openICMP<asio::basic_raw_socket<asio::generic::raw_protocol>>(
        ex, asio::generic::raw_protocol(AF_INET, IPPROTO_ICMP));
    if (!raw) return ErrPermission();
    p->raw = std::move(*raw);
  }
  std::random_device rd;
  p->id = static_cast<uint16_t>(rd());
  p->seq = static_cast<uint16_t>(rd());
  // A random start for both makes replies from another pinger less likely to match.
  return std::shared_ptr<Pinger>(new Pinger(std::move(p)));
}

asio::awaitable<util::Result<Duration>> Pinger::Send(util::Context ctx, util::netip::Addr dst,
                                                     std::span<const uint8_t> data) {
  // Keeps the Pinger alive for this call and for the reader, which captures it.
  auto self = shared_from_this();
  impl& p = *impl_;
  // Pre-increment on uint16_t wraps 65535 to 0.
  const uint16_t seq = ++p.seq;
  // `done` is cancelled by the reader on a matching reply and also ends with `ctx`, which is how a
  // timeout surfaces.
  impl::pending w{{data.begin(), data.end()}, std::chrono::steady_clock::now(), std::nullopt, ctx.WithCancel()};
  const auto req = EchoRequest(p.id, seq, data);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  // An IPv4-mapped IPv6 address is reduced to its IPv4 form first.
  const auto b = dst.Unmap().As4();
  std::memcpy(&sin.sin_addr, b.data(), 4);
  boost::system::error_code ec;
  if (p.dgram) {
    p.dgram->send_to(asio::buffer(req), asio::generic::datagram_protocol::endpoint(&sin, sizeof sin), 0, ec);
  } else {
    p.raw->send_to(asio::buffer(req), asio::generic::raw_protocol::endpoint(&sin, sizeof sin), 0, ec);
  }
  // Permission failures on send report the same error as failing to open.
  if (ec == asio::error::access_denied || ec == asio::error::no_permission) co_return ErrPermission();
  if (ec) co_return util::Error::FromCode(ec);
  // Registered only after a successful send, so failed sends leave no entry behind.
  p.waiting[seq] = &w;
  if (!p.reading) {
    p.reading = true;
    asio::co_spawn(
        ctx.executor(),
        [self]() -> asio::awaitable<void> {
          impl& p = *self->impl_;
          // The reader runs only while someone waits; it ends once `waiting` is empty.
          while (!p.waiting.empty()) {
            size_t n = 0;
            boost::system::error_code ec;
            if (p.dgram) {
              std::tie(ec, n) = co_await p.dgram->async_receive(asio::buffer(p.buf), asio::as_tuple(asio::use_awaitable));
            } else {
              std::tie(ec, n) = co_await p.raw->async_receive(asio::buffer(p.buf), asio::as_tuple(asio::use_awaitable));
            }
            // A cancel meant for an idle reader may meet a new request.
            if (ec == asio::error::operation_aborted && !p.waiting.empty()) continue;
            if (ec) break;
            std::span<const uint8_t> msg(p.buf.data(), n);
            if (p.raw) {  // past the IPv4 header
              // Raw sockets deliver the IPv4 header first; its length is the low nibble times
              // four, so 0x45 gives 20 bytes.
              const size_t ihl = n ? static_cast<size_t>(msg[0] & 0x0f) * 4 : 0;
              if (ihl == 0 || ihl > n) continue;
              msg = msg.subspan(ihl);
            }
            // Eight bytes of ICMP header are needed before the sequence can be read.
            if (msg.size() < 8) continue;
            const uint16_t seq = static_cast<uint16_t>(msg[6] << 8 | msg[7]);
            auto it = p.waiting.find(seq);
            if (it == p.waiting.end()) continue;
            auto* w = it->second;
            // Kernel-owned identifiers on datagram sockets are not compared.
            if (!IsEchoReply(msg, p.raw ? p.id : -1, seq, w->data)) continue;
            w->rtt = std::chrono::steady_clock::now() - w->sent;
            p.waiting.erase(it);
            // Wakes the sender waiting in `done.Wait()`.
            w->done.Cancel();
          }
          // Cleared on exit, so the next Send spawns a fresh reader.
          p.reading = false;
        },
        asio::detached);
  }
  co_await w.done.Wait();
  // Does nothing if the reader already erased the entry on a reply.
  p.waiting.erase(seq);
  if (p.waiting.empty()) {
    // Nothing left to wait for: stop the reader.
    if (p.dgram) p.dgram->cancel(ec);
    if (p.raw) p.raw->cancel(ec);
  }
  // No round-trip time means `ctx` ended before a matching reply came.
  if (!w.rtt) co_return util::Errorf("no ICMP echo reply from %v", dst.String());
  co_return *w.rtt;
}

}  // namespace netcheck
