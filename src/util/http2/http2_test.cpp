#include "util/http2/http2.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/memnet/memnet.h"
#include "testing/loop.h"
#include "util/wrapconn.h"

namespace http2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr size_t kBodyLimit = 1 << 20;

// An echo server: answers with the path, the method and the request body,
// and streams "/stream" in three chunks. "/hold" never reads its body and
// answers only when the client gives up.
asio::awaitable<void> Echo(std::shared_ptr<ServerStream> s) {
  if (s->path == "/hold") {
    asio::steady_timer never(s->context().executor(), asio::steady_timer::time_point::max());
    util::CancelScope scope(s->context());
    co_await never.async_wait(scope.token());
    co_return;
  }
  auto body = co_await s->body().ReadAll(s->context(), kBodyLimit);
  if (!body) {
    s->Reply(413, {}, body.error().Message());
    co_return;
  }
  if (s->path == "/stream") {
    s->Respond(200, {{"x-kind", "stream"}});
    for (const char* part : {"one,", "two,", "three"}) s->Write(part);
    s->Finish();
    co_return;
  }
  s->Reply(201, {{"Content-Type", "text/plain"}}, s->method + " " + s->path + " " + *body);
}

// Counts the bytes read through a connection: what the peer got to send.
class CountingConn final : public util::WrappingConn {
 public:
  CountingConn(std::unique_ptr<util::Conn> inner, size_t& count) : WrappingConn(std::move(inner)), count_(count) {}

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override {
    inner_->async_read_some(buffer, [this, h = std::move(handler)](boost::system::error_code ec, size_t n) mutable {
      count_ += n;
      std::move(h)(ec, n);
    });
  }

 private:
  size_t& count_;
};

Request Req(std::string method, std::string path, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.authority = "control";
  r.path = std::move(path);
  r.body = std::move(body);
  return r;
}

struct Fixture {
  asio::io_context io;
  util::Context ctx = util::Context::Background(io.get_executor()).WithCancel();
  std::shared_ptr<ClientConn> client;
  bool closed = false;
  size_t server_read = 0;  // bytes the server read from the connection

  explicit Fixture(ServeOptions options = {}) {
    auto [a, b] = memnet::Pipe(io.get_executor());
    client = ClientConn::Start(std::move(a), [this] { closed = true; });
    auto counted = std::make_unique<CountingConn>(std::move(b), server_read);
    asio::co_spawn(io, Serve(ctx, std::move(counted), Echo, options), asio::detached);
  }

  void Run(std::function<asio::awaitable<void>()> body) {
    brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
      co_await body();
      ctx.Cancel();
    }, 10s);
  }
};

TEST(Http2, ConcurrentRequestsWithBodiesOnOneConnection) {
  Fixture f;
  f.Run([&]() -> asio::awaitable<void> {
    std::string big(100'000, 'b');
    std::vector<std::string> results(3);
    auto one = [&](int i, std::string body) -> asio::awaitable<void> {
      Request req = Req("POST", "/p" + std::to_string(i), body);
      auto resp = co_await f.client->RoundTrip(f.ctx, req);
      EXPECT_TRUE(resp) << resp.error().Message();
      if (!resp) co_return;
      EXPECT_EQ((*resp)->status, 201);
      EXPECT_EQ(HeaderValue((*resp)->headers, "CONTENT-TYPE"), "text/plain");
      auto all = co_await (*resp)->body().ReadAll(f.ctx, 1 << 20);
      results[i] = all ? *all : all.error().Message();
    };
    using namespace asio::experimental::awaitable_operators;
    co_await (one(0, "a") && one(1, big) && one(2, ""));
    EXPECT_EQ(results[0], "POST /p0 a");
    EXPECT_EQ(results[1], "POST /p1 " + big);
    EXPECT_EQ(results[2], "POST /p2 ");
  });
}

TEST(Http2, StreamedBodyAndLimit) {
  Fixture f;
  f.Run([&]() -> asio::awaitable<void> {
    auto resp = co_await f.client->RoundTrip(f.ctx, Req("GET", "/stream"));
    EXPECT_TRUE(resp);
    if (!resp) co_return;
    EXPECT_EQ(HeaderValue((*resp)->headers, "x-kind"), "stream");
    auto all = co_await (*resp)->body().ReadAll(f.ctx, 1 << 20);
    EXPECT_EQ(all ? *all : "", "one,two,three");

    auto again = co_await f.client->RoundTrip(f.ctx, Req("GET", "/stream"));
    EXPECT_TRUE(again);
    if (!again) co_return;
    auto limited = co_await (*again)->body().ReadAll(f.ctx, 5);
    EXPECT_FALSE(limited);
    EXPECT_EQ(limited.error().Message(), "response body too large: limit 5 bytes");
  });
}

TEST(Http2, ServerGoingAwayFailsRequestsAndReportsClose) {
  Fixture f;
  f.Run([&]() -> asio::awaitable<void> {
    auto ok = co_await f.client->RoundTrip(f.ctx, Req("GET", "/x"));
    EXPECT_TRUE(ok);
    f.client->Close();
    EXPECT_TRUE(f.closed);
    EXPECT_FALSE(f.client->Usable());
    auto after = co_await f.client->RoundTrip(f.ctx, Req("GET", "/y"));
    EXPECT_FALSE(after);
  });
}

// A client that goes on sending a body the server refused, or one the
// server does not read: the server grants no window beyond what it holds,
// so the client stalls, and the connection goes on serving.
TEST(Http2, BodiesOverTheLimitOrUnreadAreNotTakenIn) {
  Fixture f;
  constexpr size_t kOffered = 8 << 20;
  // What one stream can push before it stalls: its window, the bytes the
  // server read up to the limit, and frame headers.
  constexpr size_t kPerStream = (1 << 20) + kBodyLimit + (256 << 10);
  f.Run([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 3; i++) {
      auto resp = co_await f.client->RoundTrip(f.ctx, Req("POST", "/limited", std::string(kOffered, 'x')));
      EXPECT_TRUE(resp) << resp.error().Message();
      if (!resp) co_return;
      EXPECT_EQ((*resp)->status, 413);
      auto text = co_await (*resp)->body().ReadAll(f.ctx, 1 << 10);
      EXPECT_EQ(text ? *text : text.error().Message(), "response body too large: limit 1048576 bytes");
    }
    // A handler that never reads: the client may fill the stream's window only.
    util::Context patience = f.ctx.WithTimeout(500ms);
    auto held = co_await f.client->RoundTrip(patience, Req("POST", "/hold", std::string(kOffered, 'y')));
    EXPECT_FALSE(held);

    // Refused and abandoned bodies gave the connection's window back.
    auto ok = co_await f.client->RoundTrip(f.ctx, Req("POST", "/after", std::string(100'000, 'z')));
    EXPECT_TRUE(ok && (*ok)->status == 201);
    EXPECT_LT(f.server_read, 4 * kPerStream + 100'000) << "offered " << 4 * kOffered;
    EXPECT_FALSE(f.closed);
  });
}

TEST(Http2, IdleConnectionsAreClosedButOpenStreamsKeepThemAlive) {
  Fixture f(ServeOptions{.IdleTimeout = 200ms});
  f.Run([&]() -> asio::awaitable<void> {
    // A stream that stays open longer than the time-out.
    util::Context patience = f.ctx.WithTimeout(500ms);
    auto held = co_await f.client->RoundTrip(patience, Req("GET", "/hold"));
    EXPECT_FALSE(held);
    EXPECT_FALSE(f.closed);
    auto ok = co_await f.client->RoundTrip(f.ctx, Req("GET", "/x"));
    EXPECT_TRUE(ok && (*ok)->status == 201);
    asio::steady_timer wait(f.io, 600ms);
    co_await wait.async_wait(asio::use_awaitable);
    EXPECT_TRUE(f.closed);
    EXPECT_FALSE(f.client->Usable());
  });
}

TEST(Http2, GarbageFromThePeerClosesTheConnectionWithAnError) {
  asio::io_context io;
  auto [a, b] = memnet::Pipe(io.get_executor());
  util::Error got = util::Error::New("unset");
  auto ctx = util::Context::Background(io.get_executor());
  asio::co_spawn(io, [&, b = std::move(b)]() mutable -> asio::awaitable<void> {
    got = co_await Serve(ctx, std::move(b), Echo);
  }, asio::detached);
  asio::co_spawn(io, [&, a = std::move(a)]() mutable -> asio::awaitable<void> {
    std::string junk = "GET / HTTP/1.1\r\n\r\n";
    co_await asio::async_write(*a, asio::buffer(junk), asio::use_awaitable);
    char buf[256];
    co_await a->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  }, asio::detached);
  io.run_for(5s);
  EXPECT_TRUE(got);
  EXPECT_NE(got.Message().find("http2: receive"), std::string::npos) << got.Message();
}

}  // namespace
}  // namespace http2
