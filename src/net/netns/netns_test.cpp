/*
 * Tests Plan's binding choices against a fake routing table, checks that lookup failures abort the
 * dial, and checks that changes to the capability switch are logged. The capability is a
 * process-wide atomic, so CapabilityChangesAreLogged sets it back to false before it ends.
 */
#include "net/netns/netns.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace netns {
namespace {

// A host whose IPv4 default route leaves by interface 2, whose IPv6 one by
// interface 3, and whose route to 192.0.2.0/24 by interface 7.
Routes FakeRoutes(bool have_default = true) {
  return Routes{
      [have_default](int family) -> util::Result<int> {
        // Returning 0 means the family has no default route; Plan then adds no binding.
        if (!have_default) return 0;
        return family == AF_INET ? 2 : 3;
      },
      [](const util::netip::Addr& dst) -> util::Result<int> {
        if (dst.String().starts_with("192.0.2.")) return 7;
        if (dst.String() == "198.51.100.1") return util::Error::New("network is unreachable");
        // Index 1 is the loopback one for the third function below, so Plan treats this
        // destination as local and binds nothing.
        if (dst.String() == "203.0.113.77") return 1;  // one of this host's own addresses
        return dst.Is4() ? 2 : 3;
      },
      [](int index) { return index == 1; },
  };
}

TEST(SocketBinding, PlanFollowsTheRule) {
  using B = std::vector<Binding>;
  struct Case {
    std::string network, address;
    bool by_route;
    B want;
  } cases[] = {
      {"tcp", "127.0.0.1:443", false, {}},
      {"tcp", "[::1]:443", true, {}},
      {"tcp", "localhost:443", false, {}},
      {"tcp", "203.0.113.77:443", false, {}},
      {"tcp", "203.0.113.77:443", true, {}},
      {"tcp", "192.0.2.5:443", false, {{AF_INET, 2}}},
      {"tcp", "192.0.2.5:443", true, {{AF_INET, 7}}},
      {"tcp", "[2001:db8::1]:443", false, {{AF_INET6, 3}}},
      {"udp6", "192.0.2.5:443", false, {}},
      {"tcp4", "203.0.113.9:80", true, {{AF_INET, 2}}},
      {"udp", "192.0.2.5", true, {{AF_INET, 7}}},
      // A destination that does not parse: the default routes of each family.
      {"tcp", "control.example:443", true, {{AF_INET, 2}, {AF_INET6, 3}}},
      {"tcp4", "control.example:443", true, {{AF_INET, 2}}},
  };
  std::vector<std::string> logged;
  util::Logf logf([&](std::string_view line) { logged.emplace_back(line); });
  for (const auto& c : cases) {
    // The same logf collects lines across all rows.
    auto got = Plan(c.network, c.address, c.by_route, FakeRoutes(), logf);
    ASSERT_TRUE(got) << c.network << " " << c.address << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.network << " " << c.address << " by route " << c.by_route;
  }
  // One line for each of the two rows whose host does not parse as an IP.
  ASSERT_EQ(logged.size(), 2u);
  // rfind with position 0 checks only that the line starts with this text.
  EXPECT_EQ(logged[0].rfind("[unexpected] netns: error parsing address \"control.example:443\": ", 0), 0u) << logged[0];
}

TEST(SocketBinding, NoDefaultRouteLeavesTheSocketToTheRoutingTable) {
  // An empty logf is passed; no line is logged on this path.
  auto got = Plan("tcp", "192.0.2.5:443", false, FakeRoutes(/*have_default=*/false), {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(SocketBinding, LookupFailuresAbortTheDial) {
  auto by_route = Plan("tcp", "198.51.100.1:443", true, FakeRoutes(), {});
  ASSERT_FALSE(by_route);
  // With binding by route, a failed route lookup is wrapped with the destination and returned as
  // the error.
  EXPECT_EQ(by_route.error().Message(), "getInterfaceIndex(198.51.100.1): network is unreachable");
  // Without binding by route the failed lookup only means no local address.
  auto by_default = Plan("tcp", "198.51.100.1:443", false, FakeRoutes(), {});
  ASSERT_TRUE(by_default);
  EXPECT_EQ(*by_default, (std::vector<Binding>{{AF_INET, 2}}));

  // Only the default-route lookup fails; route lookups still work.
  Routes broken = FakeRoutes();
  broken.DefaultInterface = [](int) -> util::Result<int> { return util::Error::New("netlink: EACCES"); };
  auto no_default = Plan("tcp6", "[2001:db8::1]:443", false, broken, {});
  ASSERT_FALSE(no_default);
  EXPECT_EQ(no_default.error().Message(), "defaultInterfaceIndex(AF_INET6): netlink: EACCES");
}

TEST(SocketBinding, CapabilityChangesAreLogged) {
  std::vector<std::string> logged;
  util::Logf logf([&](std::string_view line) { logged.emplace_back(line); });
  SetBindToInterfaceByRoute(true, logf);
  // The second identical call logs nothing, because the exchange returns the same value.
  SetBindToInterfaceByRoute(true, logf);
  EXPECT_TRUE(BindToInterfaceByRoute());
  SetBindToInterfaceByRoute(false, logf);
  EXPECT_EQ(logged, (std::vector<std::string>{"netns: bindToInterfaceByRoute changed to true",
                                              "netns: bindToInterfaceByRoute changed to false"}));
}

}  // namespace
}  // namespace netns
