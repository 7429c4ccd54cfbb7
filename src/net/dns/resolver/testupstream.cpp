/*
 * Runs a test DNS server whose UDP socket and TCP acceptor share one loopback port; it feeds each
 * query it receives to the handler and sends back what the handler returns. Helpers here also
 * build queries and canned A answers. The server must be created through Start because both
 * serving loops capture shared_from_this, which keeps it alive until its sockets close. Each loop
 * ends at its first I/O error, so Close stops serving; the query counters rise before the handler
 * runs.
 */
#include "net/dns/resolver/testupstream.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/byteorder.h"
#include "util/context.h"

namespace resolver::testing {

namespace asio = boost::asio;
namespace dm = dnsmessage;
using asio::ip::tcp;
using asio::ip::udp;

// The serving loops start here and not in the constructor because shared_from_this needs an owning
// shared_ptr first.
std::shared_ptr<Upstream> Upstream::Start(asio::io_context& io, Handler handler) {
  std::shared_ptr<Upstream> u(new Upstream(io, std::move(handler)));
  u->ServeUDP();
  u->ServeTCP();
  return u;
}

Upstream::Upstream(asio::io_context& io, Handler handler) : udp_(io), tcp_(io), handler_(std::move(handler)) {
  // One port for both protocols, as a DNS server has: the system picks a
  // free UDP port, whose TCP twin another process may hold; then try again.
  const auto loopback = asio::ip::make_address("127.0.0.1");
  // Each attempt takes a fresh UDP port and binds TCP to the same number; on address_in_use both
  // are closed and the loop retries, up to 21 attempts in all, while any other bind error throws
  // at once.
  for (int attempt = 0;; attempt++) {
    udp_.open(udp::v4());
    udp_.bind(udp::endpoint(loopback, 0));
    const tcp::endpoint ep(loopback, udp_.local_endpoint().port());
    tcp_.open(ep.protocol());
    // reuse_address lets the bind succeed when an old connection on that port lingers in
    // TIME_WAIT.
    tcp_.set_option(tcp::acceptor::reuse_address(true));
    boost::system::error_code ec;
    tcp_.bind(ep, ec);
    if (!ec) break;
    udp_.close();
    tcp_.close();
    if (ec != asio::error::address_in_use || attempt == 20) throw boost::system::system_error(ec, "bind");
  }
  tcp_.listen();
  addr_ = util::netip::AddrPort(*util::netip::Addr::Parse("127.0.0.1"), udp_.local_endpoint().port());
}

// Errors are discarded; the serving loops see their pending operation fail and return.
void Upstream::Close() {
  boost::system::error_code ec;
  udp_.close(ec);
  tcp_.close(ec);
}

void Upstream::ServeUDP() {
  std::function<asio::awaitable<void>()> loop = [self = shared_from_this()]() -> asio::awaitable<void> {
    // 65535 bytes holds any UDP payload, so a datagram is never cut short.
    Bytes buf(65535);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await self->udp_.async_receive_from(asio::buffer(buf), from, util::kAwaitTuple);
      if (ec) co_return;
      self->udp_queries++;
      // The handler gets a copy of exactly the n bytes received, with false for UDP; each returned
      // datagram goes back to the sender in order, and an empty list sends nothing.
      for (const Bytes& out : self->handler_(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)), false)) {
        co_await self->udp_.async_send_to(asio::buffer(out), from, util::kAwaitTuple);
      }
    }
  };
  asio::co_spawn(udp_.get_executor(), std::move(loop), asio::detached);
}

void Upstream::ServeTCP() {
  std::function<asio::awaitable<void>()> loop = [self = shared_from_this()]() -> asio::awaitable<void> {
    for (;;) {
      auto [ec, sock] = co_await self->tcp_.async_accept(util::kAwaitTuple);
      if (ec) co_return;
      // The shared_ptr lets the connection's coroutine own the socket, which closes when that
      // coroutine returns.
      auto conn = std::make_shared<tcp::socket>(std::move(sock));
      std::function<asio::awaitable<void>()> serve = [self, conn]() -> asio::awaitable<void> {
        for (;;) {
          uint8_t len[2];
          auto [e1, n1] = co_await asio::async_read(*conn, asio::buffer(len), util::kAwaitTuple);
          if (e1) co_return;
          // Each query arrives as a two-byte big-endian length followed by that many bytes, as DNS
          // over TCP frames messages; a short read ends the connection.
          Bytes q(util::GetBE16(len));
          auto [e2, n2] = co_await asio::async_read(*conn, asio::buffer(q), util::kAwaitTuple);
          if (e2) co_return;
          self->tcp_queries++;
          auto answers = self->handler_(q, true);
          // An empty handler result returns and drops the last reference to the socket, closing
          // the connection; otherwise only the first answer is sent.
          if (answers.empty()) co_return;
          const Bytes& a = answers[0];
          Bytes framed;
          framed.reserve(2 + a.size());
          // The prefix holds the answer's size, high byte first, then low byte.
          framed.push_back(static_cast<uint8_t>(a.size() >> 8));
          framed.push_back(static_cast<uint8_t>(a.size()));
          framed.insert(framed.end(), a.begin(), a.end());
          auto [e3, n3] = co_await asio::async_write(*conn, asio::buffer(framed), util::kAwaitTuple);
          if (e3) co_return;
        }
      };
      asio::co_spawn(self->tcp_.get_executor(), std::move(serve), asio::detached);
    }
  };
  asio::co_spawn(tcp_.get_executor(), std::move(loop), asio::detached);
}

Bytes MakeQuery(const std::string& name, uint16_t type, uint16_t id, uint16_t edns_size) {
  dm::Header h;
  h.ID = id;
  h.RecursionDesired = true;
  dm::Builder b(h);
  // A name the builder rejects yields an empty message rather than an exception.
  if (auto err = b.Question({name, type, dm::ClassINET})) return {};
  if (edns_size) b.OPT(edns_size);
  return b.Finish();
}

Bytes AnswerA(const Bytes& query, int count, uint8_t rcode, bool truncated) {
  auto fq = dm::ParseFirstQuestion(query);
  if (!fq) return {};
  // Starting from the query's header keeps its ID and recursion-desired bit, so the answer matches
  // the query.
  dm::Header h = fq->header;
  h.Response = true;
  h.RecursionAvailable = true;
  h.RCode = rcode;
  h.Truncated = truncated;
  dm::Builder b(h);
  if (b.Question(fq->question)) return {};
  for (int i = 0; i < count; i++) {
    // Record i gets 10.0.(i>>8).(i&0xff) with a TTL of 60; for i = 258 that is 10.0.1.2.
    auto addr = util::netip::Addr::V4({10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)});
    if (b.A(dm::Builder::Section::Answer, fq->question.Name, addr, 60)) return {};
  }
  return b.Finish();
}

Bytes WithID(Bytes msg, uint16_t id) {
  // The ID fills the first two bytes, big-endian; input shorter than two bytes is returned
  // unchanged.
  if (msg.size() >= 2) util::PutBE16(msg.data(), id);
  return msg;
}

}  // namespace resolver::testing
