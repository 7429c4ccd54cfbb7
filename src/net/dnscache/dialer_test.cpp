#include "net/dnscache/dialer.h"

#include <set>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "net/memnet/memnet.h"
#include "testing/co_assert.h"
#include "testing/loop.h"

namespace dnscache {
namespace {

using brimtest::RunLoop;
using util::netip::AddrPort;

Addr IPAddr(std::string_view text) { return *Addr::Parse(text); }

// A dialer over a scripted network: connections to `up` succeed, all others
// are refused; the host's DNS and the fallback answer from their maps.
struct DialerFixture {
  asio::io_context io;
  std::set<std::string> up;
  std::vector<std::string> dialled, fallback_queries;
  std::map<std::string, std::vector<Addr>> dns, fallback;
  std::vector<std::unique_ptr<util::Conn>> far_ends;

  std::shared_ptr<Dialer> Make(bool with_fallback) {
    Resolver::Options o;
    o.Forward = [this](util::Context, std::string host) -> asio::awaitable<util::Result<std::vector<Addr>>> {
      if (!dns.contains(host)) co_return util::Errorf("lookup %s: no such host", host);
      co_return dns[host];
    };
    if (with_fallback) {
      o.LookupIPFallback = [this](util::Context, std::string host) -> asio::awaitable<util::Result<std::vector<Addr>>> {
        fallback_queries.push_back(host);
        co_return fallback[host];
      };
    }
    DialFunc forward = [this](util::Context, std::string network,
                              std::string address) -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
      dialled.push_back(network + " " + address);
      if (!up.contains(address)) co_return util::Errorf("dial tcp %s: connect: connection refused", address);
      auto [mine, theirs] = memnet::Pipe(io.get_executor(), "local", address);
      far_ends.push_back(std::move(theirs));
      co_return std::move(mine);
    };
    return Dialer::Create(std::move(forward), Resolver::Create(io.get_executor(), std::move(o)));
  }

  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dial(Dialer& d, std::string network,
                                                                  std::string address) {
    co_return co_await d.DialContext(util::Context::Background(io.get_executor()), std::move(network),
                                     std::move(address));
  }
};

// The bootstrap lookup is asked only when the host's answer may have been a
// lie: every address of it failed and none of them ever connected before.
TEST(DnsDialerTest, BootstrapOnlyWhenTheAnswerMayBeALie) {
  DialerFixture f;
  f.dns["control.test"] = {IPAddr("192.0.2.1")};
  f.fallback["control.test"] = {IPAddr("192.0.2.9")};
  f.up = {"192.0.2.9:443"};
  auto lied_to = f.Make(true);
  auto trusting = f.Make(true);
  auto without = f.Make(false);
  RunLoop(f.io, [&]() -> asio::awaitable<void> {
    auto rescued = co_await f.Dial(*lied_to, "tcp", "control.test:443");
    CO_ASSERT_TRUE(rescued.ok()) << rescued.error().Message();
    EXPECT_EQ((*rescued)->RemoteAddr(), "192.0.2.9:443");
    EXPECT_EQ(f.fallback_queries.size(), 1u);

    // Connected once, then refused: the answer was right, the server is down.
    f.up.insert("192.0.2.1:443");
    CO_ASSERT_TRUE((co_await f.Dial(*trusting, "tcp", "control.test:443")).ok());
    f.up.erase("192.0.2.1:443");
    auto down = co_await f.Dial(*trusting, "tcp", "control.test:443");
    CO_ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().Message(), "dial tcp 192.0.2.1:443: connect: connection refused");
    EXPECT_EQ(f.fallback_queries.size(), 1u);
    // Nor is it a lie when another port of that address refuses.
    CO_ASSERT_FALSE((co_await f.Dial(*trusting, "tcp", "control.test:80")).ok());
    EXPECT_EQ(f.fallback_queries.size(), 1u);

    auto no_fallback = co_await f.Dial(*without, "tcp", "control.test:443");
    CO_ASSERT_FALSE(no_fallback.ok());
    EXPECT_EQ(no_fallback.error().Message(), "dial tcp 192.0.2.1:443: connect: connection refused");
  });
}

TEST(DnsDialerTest, AddressesAndErrors) {
  DialerFixture f;
  f.dns["dual.test"] = {IPAddr("192.0.2.1"), IPAddr("2001:db8::1"), IPAddr("192.0.2.1")};
  f.up = {"192.0.2.1:80", "[2001:db8::1]:80", "unix-socket"};
  auto d = f.Make(false);
  RunLoop(f.io, [&]() -> asio::awaitable<void> {
    // Without a port the address is the forward dialer's business.
    CO_ASSERT_TRUE((co_await f.Dial(*d, "tcp", "unix-socket")).ok());
    // A family named by the network keeps only its own addresses.
    auto v4 = co_await f.Dial(*d, "tcp4", "dual.test:80");
    CO_ASSERT_TRUE(v4.ok());
    EXPECT_EQ((*v4)->RemoteAddr(), "192.0.2.1:80");
    // Several addresses race, IPv6 first; duplicates are dialled once.
    CO_ASSERT_TRUE((co_await f.Dial(*d, "tcp", "dual.test:80")).ok());

    auto unknown = co_await f.Dial(*d, "tcp", "nowhere.test:80");
    CO_ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().Message(), "failed to resolve \"nowhere.test\": lookup nowhere.test: no such host");
    auto bad_port = co_await f.Dial(*d, "tcp", "dual.test:http2");
    CO_ASSERT_FALSE(bad_port.ok());
    EXPECT_TRUE(bad_port.error().Message().starts_with("invalid port \"http2\": ")) << bad_port.error().Message();
  });
  EXPECT_EQ(f.dialled, (std::vector<std::string>{"tcp unix-socket", "tcp4 192.0.2.1:80", "tcp [2001:db8::1]:80"}));
}

}  // namespace
}  // namespace dnscache
