#include "net/tlsdial/tlsdial.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/memnet/memnet.h"
#include "net/tlsdial/server.h"
#include "net/tlsdial/testcert.h"

namespace tlsdial {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a TLS handshake between a server with `cert` and a client with
// `config` over an in-memory pipe; the client's error, nil on success.
util::Error Handshake(const TestCert& cert, Config config) {
  asio::io_context io;
  auto ctx = util::Context::Background(io.get_executor()).WithTimeout(5s);
  auto [a, b] = memnet::Pipe(io.get_executor());
  auto server = ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
  EXPECT_TRUE(server);
  util::Error result = util::Error::New("not run");
  asio::co_spawn(io, [&, b = std::move(b)]() mutable -> asio::awaitable<void> {
    auto s = co_await Accept(ctx, std::move(b), *server);
    if (s) {
      char buf[1];
      co_await (*s)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    }
  }, asio::detached);
  asio::co_spawn(io, [&, a = std::move(a)]() mutable -> asio::awaitable<void> {
    auto c = co_await Client(ctx, std::move(a), config);
    result = c ? util::Error() : c.error();
    if (c) (*c)->Close().IgnoreError();
    io.stop();  // the server side is left waiting; the loop goes with the test
  }, asio::detached);
  io.run_for(5s);
  return result;
}

TEST(PinnedCert, AcceptsExactlyThePinnedValidCertForTheName) {
  const TestCert good = MakeTestCert(-60, 3600);
  Config config;
  config.ServerName = "127.0.0.1";
  config.PinnedCertSHA256 = good.sha256_hex;
  EXPECT_FALSE(Handshake(good, config));

  struct Case {
    std::string name;
    TestCert cert;
    std::string server_name, pin, want_prefix;
  } cases[] = {
      {"other hash", good, "127.0.0.1", std::string(64, '0'), "cert hash does not match expected cert hash"},
      {"other name", good, "relay.example", good.sha256_hex, "cert does not match server name \"relay.example\": "},
  };
  const TestCert expired = MakeTestCert(-7200, -3600);
  const TestCert future = MakeTestCert(3600, 7200);
  for (auto& c : cases) {
    Config cfg;
    cfg.ServerName = c.server_name;
    cfg.PinnedCertSHA256 = c.pin;
    EXPECT_EQ(Handshake(c.cert, cfg).Message().rfind(c.want_prefix, 0), 0u) << c.name;
  }
  Config cfg;
  cfg.ServerName = "127.0.0.1";
  cfg.PinnedCertSHA256 = expired.sha256_hex;
  EXPECT_EQ(Handshake(expired, cfg).Message().rfind("cert expired ", 0), 0u);
  cfg.PinnedCertSHA256 = future.sha256_hex;
  EXPECT_NE(Handshake(future, cfg).Message().find("; is your clock correct?"), std::string::npos);
}

TEST(VerifyName, AnUntrustedCertFailsTheNormalCheck) {
  const TestCert self_signed = MakeTestCert(-60, 3600);
  Config cfg;
  cfg.ServerName = "127.0.0.1";
  EXPECT_TRUE(Handshake(self_signed, cfg));
}

// A relay reads small frames; were each read to stop at one record, it
// would wake and forward once per record.
TEST(TLSConn, OneReadHandsOutEveryRecordAlreadyReceived) {
  const TestCert cert = MakeTestCert(-60, 3600);
  asio::io_context io;
  auto ctx = util::Context::Background(io.get_executor()).WithTimeout(5s);
  auto [a, b] = memnet::Pipe(io.get_executor());
  auto server = ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
  ASSERT_TRUE(server);
  bool written = false;
  std::string got;
  asio::co_spawn(io, [&, b = std::move(b)]() mutable -> asio::awaitable<void> {
    auto s = co_await Accept(ctx, std::move(b), *server);
    if (!s) co_return;
    for (std::string_view record : {"one", "two", "three"})  // a write of its own each: a record each
      co_await asio::async_write(**s, asio::buffer(record), asio::as_tuple(asio::use_awaitable));
    written = true;
    char buf[1];
    co_await (*s)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  }, asio::detached);
  asio::co_spawn(io, [&, a = std::move(a)]() mutable -> asio::awaitable<void> {
    Config config;
    config.ServerName = "127.0.0.1";
    config.PinnedCertSHA256 = cert.sha256_hex;
    auto c = co_await Client(ctx, std::move(a), config);
    if (!c) co_return;
    asio::steady_timer wait(io);
    while (!written) {
      wait.expires_after(1ms);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    char buf[64];
    auto [ec, n] = co_await (*c)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.assign(buf, n);
    (*c)->Close().IgnoreError();
    io.stop();
  }, asio::detached);
  io.run_for(5s);
  EXPECT_EQ(got, "onetwothree");
}

}  // namespace
}  // namespace tlsdial
