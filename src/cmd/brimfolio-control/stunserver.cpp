/*
 * Answers STUN binding requests on one UDP socket. Listen parses "HOST:PORT" and binds the socket;
 * for an empty host it tries an IPv6 dual-stack socket first and falls back to IPv4. The
 * constructor records the bound address. Serve drains every queued datagram with non-blocking
 * receives and passes each to Handle, which gets a reply from AnswerSTUN and sends it to the
 * sender. It then waits for readability and repeats until the context ends, when it closes the
 * socket. Counters are atomics, so stats may be read from another thread while Serve runs.
 */
#include "cmd/brimfolio-control/stunserver.h"

#include <array>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/stun/stun.h"
#include "util/format.h"
#include "util/hostport.h"
#include "util/sockopt.h"

namespace controlserver {

namespace {

using asio::ip::udp;

// IPv4 peers of a dual-stack socket arrive IPv4-mapped; they are answered
// with their IPv4 address.
util::netip::AddrPort AddrPortOf(const udp::endpoint& ep) {
  const auto a = ep.address();
  const util::netip::Addr ip = a.is_v4() ? util::netip::Addr::V4(a.to_v4().to_bytes())
                                         : util::netip::Addr::V6(a.to_v6().to_bytes()).Unmap();
  return {ip, ep.port()};
}

// Each step runs only if the previous one succeeded, and the first error is returned with its
// message. Non-blocking mode is required because Serve reads synchronously until the socket would
// block.
util::Result<udp::socket> Bind(asio::any_io_executor executor, const udp::endpoint& ep, bool dual_stack) {
  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(ep.protocol(), ec);
  // Turning v6_only off lets IPv4 peers reach an IPv6 socket as mapped addresses.
  if (!ec && dual_stack) socket.set_option(asio::ip::v6_only(false), ec);
  if (!ec) socket.bind(ep, ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) return util::Error::FromCode(ec, ec.message());
  util::PrepareManyPeerUDPSocket(socket);
  return socket;
}

}  // namespace

std::optional<std::vector<uint8_t>> AnswerSTUN(std::span<const uint8_t> datagram, const util::netip::AddrPort& from) {
  if (!stun::Is(datagram)) return std::nullopt;  // the cheap test first: most garbage stops here
  // The parsed request supplies what the response echoes, and `from` becomes the mapped address in
  // the reply.
  auto tx = stun::ParseBindingRequest(datagram);
  if (!tx) return std::nullopt;
  return stun::Response(*tx, from);
}

util::Result<std::unique_ptr<STUNServer>> STUNServer::Listen(asio::any_io_executor executor,
                                                             const std::string& addr) {
  // Every failure is wrapped as "listen udp ADDR: why", the form the tests check.
  auto fail = [&](const auto& why) { return util::Errorf("listen udp %s: %v", addr, why); };
  auto hp = util::SplitHostPort(addr);
  if (!hp) return fail(hp.error());
  auto port = util::ParsePort(hp->port);
  if (!port) return fail(port.error());
  std::string host = hp->host;
  // "localhost" means IPv4 loopback only.
  if (host == "localhost") host = "127.0.0.1";
  util::Result<udp::socket> socket = util::Error();
  if (host.empty()) {
    // An empty host binds every address. The IPv4-only socket is used only if the IPv6 one cannot
    // be set up.
    socket = Bind(executor, udp::endpoint(udp::v6(), *port), true);
    if (!socket) socket = Bind(executor, udp::endpoint(udp::v4(), *port), false);
  } else {
    boost::system::error_code ec;
    const auto ip = asio::ip::make_address(host, ec);
    if (ec) return fail(util::Errorf("%q is not an IP address", host));
    // Only an explicit "::" gets dual-stack mode; every other address binds as given.
    socket = Bind(executor, udp::endpoint(ip, *port), ip.is_v6() && ip.is_unspecified());
  }
  if (!socket) return fail(socket.error());
  return std::unique_ptr<STUNServer>(new STUNServer(std::move(*socket)));
}

STUNServer::STUNServer(udp::socket socket) : socket_(std::move(socket)) {
  boost::system::error_code ec;
  const auto ep = socket_.local_endpoint(ec);
  // If the local endpoint cannot be read, local_ stays default-constructed.
  if (!ec) local_ = AddrPortOf(ep);
}

void STUNServer::Handle(std::span<const uint8_t> datagram, const udp::endpoint& from) {
  auto answer = AnswerSTUN(datagram, AddrPortOf(from));
  if (!answer) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  boost::system::error_code ec;
  // A failed send counts as dropped rather than answered.
  socket_.send_to(asio::buffer(*answer), from, 0, ec);  // a full send buffer drops it, as UDP may
  (ec ? dropped_ : answered_).fetch_add(1, std::memory_order_relaxed);
}

asio::awaitable<void> STUNServer::Serve(util::Context ctx) {
  util::CancelScope scope(ctx);
  // Larger datagrams are cut short, and then fail the length check.
  std::array<uint8_t, 1500> buf;
  while (!ctx.Done()) {
    // Everything queued is handled without suspending; then wait for more.
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const size_t n = socket_.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;  // would block, or an error that waiting reports again
      Handle(std::span(buf.data(), n), from);
    }
    // The wait is cancelled through the scope when ctx ends, which yields an error and leaves the
    // loop.
    auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, scope.token());
    if (ec) break;
  }
  // Close errors are ignored because serving is over.
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace controlserver
