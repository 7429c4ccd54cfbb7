#include "util/http2/http2.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/memnet/memnet.h"

namespace http2 {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An echo server: answers with the path, the method and the request body,
// and streams "/stream" in three chunks.
asio::awaitable<void> Echo(std::shared_ptr<ServerStream> s) {
  auto body = co_await s->body().ReadAll(s->context(), 1 << 20);
  if (s->path == "/stream") {
    s->Respond(200, {{"x-kind", "stream"}});
    for (const char* part : {"one,", "two,", "three"}) s->Write(part);
    s->Finish();
    co_return;
  }
  s->Reply(201, {{"Content-Type", "text/plain"}}, s->method + " " + s->path + " " + (body ? *body : "?"));
}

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

  Fixture() {
    auto [a, b] = memnet::Pipe(io.get_executor());
    client = ClientConn::Start(std::move(a), [this] { closed = true; });
    asio::co_spawn(io, Serve(ctx, std::move(b), Echo), asio::detached);
  }

  void Run(std::function<asio::awaitable<void>()> body) {
    bool done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await body();
      done = true;
      ctx.Cancel();
    }, asio::detached);
    io.run_for(10s);
    ASSERT_TRUE(done);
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
