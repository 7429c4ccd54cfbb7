/*
 * Tests the local API Client against a real localapi::Handler served over an in-memory listener,
 * with FakeBackend supplying a scripted status, notifications and serve-config state. Fixture
 * builds listener, backend, handler and client on one io_context; the handler's serving coroutine
 * is spawned at construction but runs only once Run drives the loop. Run executes a test body as a
 * coroutine with a 10-second limit and then cancels the fixture's context. Raw skips the Client to
 * send hand-written requests, which checks how the handler refuses requests the Client never
 * sends.
 */
#include "client/local/local.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "ipn/localapi/localapi.h"
#include "net/memnet/listener.h"
#include "testing/loop.h"
#include "util/event.h"

namespace local {
namespace {

using namespace std::chrono_literals;

// A backend with a scripted status and a notification source.
struct FakeBackend : localapi::Backend {
  // The event is bound to the fixture's executor so WatchNotifications can wait on it inside the
  // loop.
  explicit FakeBackend(asio::any_io_executor ex) : changed(ex) {}
  // With peers, the status has exactly one peer, "db", keyed "nodekey:" followed by 64 'a'
  // characters; without, Peer stays an empty optional, which the peerless test checks.
  ipnstate::Status Status(bool with_peers) override {
    ipnstate::Status st;
    st.BackendState = "Running";
    st.Self.HostName = "self";
    if (with_peers) {
      st.Peer.emplace();
      ipnstate::PeerStatus p;
      p.HostName = "db";
      (*st.Peer)["nodekey:" + std::string(64, 'a')] = p;
    }
    return st;
  }
  // Sends the current state first when the mask asks for the initial state, then again each time
  // changed is set; it stops when fn returns false, the wait fails or the context ends.
  asio::awaitable<void> WatchNotifications(util::Context ctx, ipn::NotifyWatchOpt mask,
                                           std::function<asio::awaitable<bool>(const ipn::Notify&)> fn) override {
    if (mask & ipn::NotifyInitialState) {
      ipn::Notify first;
      first.State = state;
      if (!co_await fn(first)) co_return;
    }
    while (!ctx.Done()) {
      util::Error err = co_await changed.Wait(&ctx);
      if (err) co_return;
      ipn::Notify n;
      n.State = state;
      bool more = co_await fn(n);
      if (!more) co_return;
    }
  }
  // An empty tag is always accepted; a non-empty tag other than etag is refused and nothing is
  // stored.
  util::Error SetServeConfig(const std::string& json, const std::string& if_match) override {
    if (!if_match.empty() && if_match != etag) return util::Error::Wrap("etag mismatch", localapi::ErrPreconditionFailed());
    serve_config = json;
    return {};
  }
  // Tests change state and then set changed to make the watch send a new notification.
  ipn::State state = ipn::State::Starting;
  util::Event changed;
  // "e1" is the tag a client must send for a conditional update to succeed.
  std::string serve_config, etag = "e1";
};

struct Fixture {
  asio::io_context io;
  // Run cancels this context after the test body; it is the context the handler serves under and
  // that the tests pass to the client.
  util::Context ctx = util::Context::Background(io.get_executor()).WithCancel();
  memnet::Listener listener{io.get_executor(), "local-lanternixd.sock:80"};
  FakeBackend backend{io.get_executor()};
  localapi::Handler handler{localapi::Options{&backend, true, true, "", "1.0", {}}};
  // Dials the same address the handler listens on, so every client request reaches the handler in
  // memory.
  Client client{[this](util::Context c) { return listener.Dial(std::move(c), "tcp", "local-lanternixd.sock:80"); }};

  Fixture() { asio::co_spawn(io, handler.Serve(ctx, listener), asio::detached); }

  // Drives the loop until the body finishes, then cancels ctx so the serving coroutine ends too;
  // 10s bounds a test that hangs.
  void Run(std::function<asio::awaitable<void>()> body) {
    brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
      co_await body();
      ctx.Cancel();
    }, 10s);
  }

  // Sends raw bytes and returns the whole answer.
  asio::awaitable<std::string> Raw(std::string request) {
    // Raw requests use Connection: close, so the handler ends the stream after its answer.
    auto conn = co_await listener.Dial(ctx, "tcp", "local-lanternixd.sock:80");
    co_await asio::async_write(**conn, asio::buffer(request), asio::use_awaitable);
    std::string out;
    char buf[4096];
    for (;;) {
      // Bytes are appended before the error check, so data that comes with the final error is
      // kept; the loop ends at end of stream.
      auto [ec, n] = co_await (*conn)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      out.append(buf, n);
      if (ec) break;
    }
    co_return out;
  }
};

TEST(LocalAPI, StatusWithAndWithoutPeers) {
  Fixture f;
  f.Run([&]() -> asio::awaitable<void> {
    auto full = co_await f.client.Status(f.ctx);
    EXPECT_TRUE(full) << full.error().Message();
    if (!full) co_return;
    EXPECT_EQ(full->BackendState, "Running");
    // FakeBackend scripts exactly one peer when peers are asked for.
    EXPECT_EQ(ipnstate::Peers(*full).size(), 1u);
    auto bare = co_await f.client.StatusWithoutPeers(f.ctx);
    EXPECT_TRUE(bare && !bare->Peer && bare->Self.HostName == "self");
  });
}

// The handler must answer a request with an Origin header with 403 and X-Frame-Options: DENY, the
// root with the body "lanternixd\n", an unknown path with 404, and a non-numeric watch mask with
// "bad mask".
TEST(LocalAPI, RefusesBrowsersAndUnknownPaths) {
  Fixture f;
  f.Run([&]() -> asio::awaitable<void> {
    std::string origin = co_await f.Raw(
        "GET /localapi/v0/status HTTP/1.1\r\nHost: local-lanternixd.sock\r\nOrigin: http://evil\r\n"
        "Connection: close\r\n\r\n");
    EXPECT_NE(origin.find("403 Forbidden"), std::string::npos);
    EXPECT_NE(origin.find("invalid localapi request"), std::string::npos);
    EXPECT_NE(origin.find("X-Frame-Options: DENY"), std::string::npos);
    std::string root = co_await f.Raw("GET / HTTP/1.1\r\nHost: local-lanternixd.sock\r\nConnection: close\r\n\r\n");
    EXPECT_NE(root.find("\r\n\r\nlanternixd\n"), std::string::npos);
    std::string missing = co_await f.Raw("GET /nope HTTP/1.1\r\nHost: local-lanternixd.sock\r\nConnection: close\r\n\r\n");
    EXPECT_NE(missing.find("404 page not found"), std::string::npos);
    std::string bad_mask = co_await f.Raw(
        "GET /localapi/v0/watch-ipn-bus?mask=x HTTP/1.1\r\nHost: local-lanternixd.sock\r\nConnection: close\r\n\r\n");
    EXPECT_NE(bad_mask.find("bad mask"), std::string::npos);
  });
}

TEST(LocalAPI, WatchDeliversTheInitialStateThenChanges) {
  Fixture f;
  f.Run([&]() -> asio::awaitable<void> {
    // NotifyInitialState makes the backend send its current state before waiting for changes.
    auto watcher = co_await f.client.WatchIPNBus(f.ctx, ipn::NotifyInitialState);
    EXPECT_TRUE(watcher);
    if (!watcher) co_return;
    auto first = co_await (*watcher)->Next(f.ctx);
    EXPECT_TRUE(first && first->State == ipn::State::Starting);
    // Changing the state and then setting the event makes the backend send the next notification,
    // read by the second Next.
    f.backend.state = ipn::State::Running;
    f.backend.changed.Set();
    auto second = co_await (*watcher)->Next(f.ctx);
    EXPECT_TRUE(second && second->State == ipn::State::Running);
    (*watcher)->Close();
  });
}

// A matching tag stores the config; a stale tag must come back as ErrPreconditionsFailed, which
// ErrorFromAnswer gives only for status 412; an empty tag passes the tag check, so the "decoding
// config" error for "{" comes from the handler, since FakeBackend stores any text.
TEST(LocalAPI, ServeConfigChecksTheEntityTag) {
  Fixture f;
  f.Run([&]() -> asio::awaitable<void> {
    util::Error ok = co_await f.client.SetServeConfig(f.ctx, "{}", "e1");
    EXPECT_FALSE(ok) << ok.Message();
    EXPECT_EQ(f.backend.serve_config, "{}");
    util::Error stale = co_await f.client.SetServeConfig(f.ctx, "{\"x\":1}", "old");
    EXPECT_TRUE(stale.Is(ErrPreconditionsFailed())) << stale.Message();
    util::Error junk = co_await f.client.SetServeConfig(f.ctx, "{", "");
    EXPECT_NE(junk.Message().find("decoding config"), std::string::npos) << junk.Message();
  });
}

}  // namespace
}  // namespace local
