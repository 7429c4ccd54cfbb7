/*
 * Carries connections between the mesh node and host TCP. acceptLoop starts a detached handler
 * task for each accepted connection. handleInbound dials a host target for a mesh connection, and
 * handleOutbound resolves a peer name and dials it through the node. Both hand the two ends to
 * pipe, which runs one copyStream per direction; failures become error events.
 */
#include "net-helper/forward.h"

#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include "util/accept_backoff.h"
#include "util/hostnet.h"
#include "util/hostport.h"

namespace nethelper {

namespace {

// An address literal in the sense of peer names: IPv4, or IPv6 without a zone.
bool isAddressLiteral(const std::string& host) {
  // A zoned address is treated as a name, so it goes to the peer lookup instead of coming back as
  // a literal.
  if (host.find('%') != std::string::npos) return false;
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Copies until end of stream, then ends the write direction of `dst`. A
// broken connection (reset, or failing to take what was read) breaks the other
// side at once: neither end is left waiting on a peer that can no longer carry
// anything, even when that peer neither reads nor sends.
asio::awaitable<void> copyStream(util::Conn& src, util::Conn& dst) {
  std::array<char, 32 * 1024> buf;
  for (;;) {
    auto [rec, n] = co_await src.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes are written before the read status is examined, so data that arrives together with an
    // error is not dropped.
    if (n > 0) {
      auto [wec, written] =
          co_await asio::async_write(dst, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) {
        // dst can no longer take data, so src is reset rather than left sending.
        src.Abort().IgnoreError();
        co_return;
      }
    }
    if (rec == asio::error::eof) {
      dst.CloseWrite().IgnoreError();
      co_return;
    }
    if (rec) {
      dst.Abort().IgnoreError();
      co_return;
    }
  }
}

// Sleeps between failed accepts so that a lasting temporary error does not spin the loop.
asio::awaitable<void> pause(const util::Context& ctx, util::AcceptBackoff::Clock::duration d) {
  asio::steady_timer timer(ctx.executor(), d);
  util::CancelScope scope(ctx);
  co_await timer.async_wait(scope.token());
}

}  // namespace

bool splitRule(std::string_view value, std::string& left, std::string& right) {
  // Splits at the first '=', so the right side may itself hold '='; either side may be empty, as
  // in "=x".
  size_t eq = value.find('=');
  if (eq == std::string_view::npos) return false;
  left = std::string(value.substr(0, eq));
  right = std::string(value.substr(eq + 1));
  return true;
}

asio::awaitable<void> acceptLoop(util::Context ctx, std::shared_ptr<util::Listener> listener, ConnHandler handler,
                                 EventWriter events) {
  auto executor = co_await asio::this_coro::executor;
  // The watcher keeps its own copies of ctx and the listener, so it can close the listener even
  // after this loop has returned.
  asio::co_spawn(
      executor,
      [ctx, listener]() -> asio::awaitable<void> {
        co_await ctx.Wait();
        listener->Close().IgnoreError();
      },
      asio::detached);
  util::AcceptBackoff backoff(kAcceptReportInterval);
  for (;;) {
    auto conn = co_await listener->Accept();
    if (conn) {
      backoff.Succeeded();
      // Detached: the next accept does not wait for this connection to finish.
      asio::co_spawn(executor, handler(std::move(*conn)), asio::detached);
      continue;
    }
    // A failure after ctx has ended belongs to shutdown and ends the loop without an event.
    if (conn.error().Is(util::ErrClosed()) || ctx.Done()) co_return;
    if (!util::IsTemporaryAcceptError(conn.error())) {
      events.emit("error", {{"stage", "accept"}, {"message", conn.error().Message()}});
      co_return;
    }
    // Pauses double up to a cap and reports are rate-limited; Succeeded resets the pause but not
    // the time of the last report.
    auto step = backoff.Failed(util::AcceptBackoff::Clock::now());
    if (step.report) events.emit("error", {{"stage", "accept"}, {"message", conn.error().Message()}});
    co_await pause(ctx, step.pause);
  }
}

std::string resolvePeer(lxnet::Node& node, const std::string& peerPort) {
  auto hp = util::SplitHostPort(peerPort);
  // Without a port ("db") or for an address literal, the input comes back as it is; a name with no
  // mesh address falls back the same way.
  if (!hp || isAddressLiteral(hp->host)) return peerPort;
  auto addr = node.LookupPeer(hp->host);
  return addr ? util::JoinHostPort(addr->String(), hp->port) : peerPort;
}

asio::awaitable<void> pipe(std::unique_ptr<util::Conn> first, std::unique_ptr<util::Conn> second) {
  using namespace asio::experimental::awaitable_operators;
  // copyStream reports failures through as_tuple, not exceptions, so && waits for both directions
  // instead of cancelling one.
  co_await (copyStream(*second, *first) && copyStream(*first, *second));
  first->Close().IgnoreError();
  second->Close().IgnoreError();
}

asio::awaitable<void> handleInbound(EventWriter events, std::string target, std::unique_ptr<util::Conn> mesh) {
  events.emit("connection", {{"direction", "in"}, {"from", mesh->RemoteAddr()}});
  auto executor = co_await asio::this_coro::executor;
  // A background context: ending the run does not cancel this dial.
  auto local = co_await util::DialTCP(util::Context::Background(executor), target, kInboundDialTimeout);
  if (!local) {
    events.emit("error", {{"stage", "forward"}, {"message", local.error().Message()}});
    mesh->Abort().IgnoreError();  // the peer's client sees a failure, not an empty answer
    co_return;
  }
  co_await pipe(std::move(mesh), std::move(*local));
}

asio::awaitable<void> handleOutbound(util::Context runCtx, std::shared_ptr<lxnet::Node> node, EventWriter events,
                                     std::string peer, std::unique_ptr<util::Conn> local) {
  // The node dial below runs under a copy of runCtx that is limited to kOutboundTimeout.
  util::Context ctx = runCtx.WithTimeout(kOutboundTimeout);
  std::string target = resolvePeer(*node, peer);
  auto mesh = co_await node->Dial(ctx, "tcp", target);
  if (!mesh) {
    events.emit("error", {{"stage", "dial"}, {"peer", target}, {"message", mesh.error().Message()}});
    local->Abort().IgnoreError();  // the client sees a failure, not an empty answer
    co_return;
  }
  events.emit("connection", {{"direction", "out"}, {"to", target}});
  co_await pipe(std::move(local), std::move(*mesh));
  ctx.Cancel();
}

}  // namespace nethelper
