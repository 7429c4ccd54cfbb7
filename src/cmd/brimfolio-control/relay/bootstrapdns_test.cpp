// Bootstrap lookups at the relay: only configured names are answered, and
// the answer is JSON whatever the query holds.
#include "cmd/brimfolio-control/relay/bootstrapdns.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "cmd/brimfolio-control/relay/relay.h"
#include "net/memnet/memnet.h"
#include "testing/loop.h"
#include "util/json.h"

namespace controlserver::relay {
namespace {

// Adds names the way an operator might write them: "Control.Example." is stored as
// "control.example", and "localhost" is listed without addresses, so lookups of it go to the
// resolver.
BootstrapNames ConfiguredNames() {
  BootstrapNames names;
  EXPECT_FALSE(AddBootstrapName(names, "Control.Example.", {"192.0.2.7", "2001:db8::7"}));
  EXPECT_FALSE(AddBootstrapName(names, "localhost", {}));
  return names;
}

TEST(BootstrapDNS, AnswersOnlyConfiguredNames) {
  const BootstrapNames names = ConfiguredNames();
  // Two hits and six misses. A target without q, with an empty q, with the name under another
  // parameter, or with escaped bytes that decode to no listed name all give "{}"; a decoded
  // trailing NUL also makes "control.example" miss.
  struct Case {
    std::string target;
    std::string want;
  } cases[] = {
      {"/bootstrap-dns?q=control.example", R"({"control.example":["192.0.2.7","2001:db8::7"]})"},
      // Names match without regard to case or a final dot; the answer keys the name as asked.
      {"/bootstrap-dns?q=CONTROL.example.", R"({"CONTROL.example.":["192.0.2.7","2001:db8::7"]})"},
      {"/bootstrap-dns?q=other.example", "{}"},
      {"/bootstrap-dns", "{}"},
      {"/bootstrap-dns?q=", "{}"},
      {"/bootstrap-dns?x=control.example", "{}"},
      {"/bootstrap-dns?q=%22%3C%3E%00%FF\\", "{}"},
      {"/bootstrap-dns?q=control.example%00", "{}"},
  };
  brimtest::RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    const auto ctx = util::Context::Background(io.get_executor());
    for (const auto& c : cases) {
      const std::string body = co_await AnswerBootstrapDNS(ctx, names, c.target);
      EXPECT_EQ(body, c.want) << c.target;
      // Every answer, hit or miss, must parse as JSON.
      EXPECT_TRUE(util::json::Parse(body)) << c.target;
    }
    // A name listed without addresses is resolved by the system.
    const std::string body = co_await AnswerBootstrapDNS(ctx, names, "/bootstrap-dns?q=localhost");
    auto parsed = util::json::Parse(body);
    EXPECT_TRUE(parsed && parsed->is_object() && parsed->as_object().contains("localhost")) << body;
    EXPECT_NE(body.find("127.0.0.1"), std::string::npos) << body;
  });
}

TEST(BootstrapDNS, ConfigurationErrors) {
  struct Case {
    std::string name;
    std::vector<std::string> addrs;
    std::string error;
  } cases[] = {
      {"", {}, "\"\" is not a DNS name"},
      {"bad name", {}, "\"bad name\" is not a DNS name"},
      {"a..b", {}, "\"a..b\" is not a DNS name"},
      {"ok.example", {"192.0.2.1", "ctl.example"}, "\"ok.example\": invalid address \"ctl.example\""},
      {"OK.example.", {}, "\"OK.example.\" is listed twice"},
  };
  BootstrapNames names;
  // "ok.example" is added first, so that the last case can collide with it.
  ASSERT_FALSE(AddBootstrapName(names, "ok.example", {}));
  // Each case must fail with a message that quotes the name as given; the address case fails on
  // its second address.
  for (const auto& c : cases) EXPECT_EQ(AddBootstrapName(names, c.name, c.addrs).Message(), c.error) << c.name;
  // None of the failing cases added a name, not even the one whose first address was valid.
  EXPECT_EQ(names.size(), 1u);
}

TEST(BootstrapDNS, ServedBesideTheRelay) {
  brimtest::RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    auto ctx = util::Context::Background(io.get_executor()).WithCancel();
    Options o;
    o.PrivateKey = key::NewNode();
    // The handler is called directly with a method, a target, empty headers and the connection, as
    // the front door would call it.
    auto handler = MakeUpgradeHandler(std::make_shared<Server>(o), ctx, ConfiguredNames());
    auto [client, server_end] = memnet::Pipe(io.get_executor());
    std::unique_ptr<util::Conn> taken = std::move(server_end);
    // The result tells whether the request was one this handler serves.
    const bool served = co_await handler("GET", "/bootstrap-dns?q=control.example", {}, taken);
    EXPECT_TRUE(served);
    std::string response(4096, '\0');
    // async_read completes only when the buffer is full or an error occurs, so it returns once the
    // connection ends after the response, with n the bytes read.
    auto [ec, n] = co_await asio::async_read(*client, asio::buffer(response), util::kAwaitTuple);
    response.resize(n);
    EXPECT_EQ(response.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << response;
    EXPECT_NE(response.find("Content-Type: application/json\r\n"), std::string::npos) << response;
    // The body follows the blank line that ends the head and is the same JSON that
    // AnswerBootstrapDNS gives.
    EXPECT_TRUE(response.ends_with("\r\n\r\n{\"control.example\":[\"192.0.2.7\",\"2001:db8::7\"]}")) << response;
    ctx.Cancel();
  });
}

}  // namespace
}  // namespace controlserver::relay
