// Route lookups against a routing table the test builds in a namespace,
// and outbound sockets bound by them.
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/netmon/routes.h"
#include "net/netns/netns.h"
#include "support/netns.h"

namespace {

using testsupport::Netns;
using testsupport::Network;
using util::netip::Addr;

struct RouteLookups {
  util::Result<int> v4 = util::Error::New("not run"), v6 = util::Error::New("not run");
  int d1 = 0, d2 = 0, lo = 0;
};

RouteLookups LookUp(const Netns& ns) {
  RouteLookups out;
  EXPECT_TRUE(ns.Run([&] {
    out.v4 = netmon::DefaultRouteInterfaceIndex(AF_INET);
    out.v6 = netmon::DefaultRouteInterfaceIndex(AF_INET6);
    out.d1 = static_cast<int>(if_nametoindex("d1"));
    out.d2 = static_cast<int>(if_nametoindex("d2"));
    out.lo = static_cast<int>(if_nametoindex("lo"));
  }));
  return out;
}

int RouteTo(const Netns& ns, const char* dst) {
  int index = -1;
  EXPECT_TRUE(ns.Run([&] {
    auto r = netmon::RouteInterfaceIndex(Addr::Parse(dst).value());
    if (r) index = *r;
    else ADD_FAILURE() << dst << ": " << r.error().Message();
  }));
  return index;
}

// Two links in `ns` and no routes beyond them: d1 on 198.18.1.2/24 and
// 2001:db8:1::2/64, d2 on 198.18.2.2/24 and 2001:db8:2::2/64.
bool AddTwoLinks(const Netns& ns) {
  return ns
      .Exec("ip link add d1 type veth peer name p1 && ip link add d2 type veth peer name p2 && "
            "ip link set p1 up && ip link set p2 up && ip link set d1 up && ip link set d2 up && "
            "ip addr add 198.18.1.2/24 dev d1 && ip addr add 198.18.2.2/24 dev d2 && "
            "ip -6 addr add 2001:db8:1::2/64 dev d1 nodad && ip -6 addr add 2001:db8:2::2/64 dev d2 nodad")
      .has_value();
}

TEST(NetmonRoutes, DefaultRouteOfLowestMetricAndDestinationsFollowTheKernelTable) {
  if (auto why = testsupport::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Network net;
  Netns& ns = net.Add("routes");
  ASSERT_TRUE(AddTwoLinks(ns));

  auto got = LookUp(ns);
  ASSERT_FALSE(got.v4.ok());
  EXPECT_EQ(got.v4.error().Message(), "no default route");
  EXPECT_FALSE(got.v6.ok());

  // Listed first but of higher metric: the other wins, in each family.
  ASSERT_TRUE(ns.Exec(
      "ip route add default via 198.18.1.1 dev d1 metric 200 && ip route add default via 198.18.2.1 dev d2 metric 100 && "
      "ip -6 route add default via 2001:db8:1::1 dev d1 metric 50 && "
      "ip -6 route add default via 2001:db8:2::1 dev d2 metric 60"));
  got = LookUp(ns);
  ASSERT_TRUE(got.v4.ok()) << got.v4.error().Message();
  ASSERT_TRUE(got.v6.ok()) << got.v6.error().Message();
  EXPECT_EQ(*got.v4, got.d2);
  EXPECT_EQ(*got.v6, got.d1);

  EXPECT_EQ(RouteTo(ns, "198.18.1.77"), got.d1);   // on-link beats the default
  EXPECT_EQ(RouteTo(ns, "203.0.113.5"), got.d2);   // the default of lowest metric
  EXPECT_EQ(RouteTo(ns, "2001:db8:2::9"), got.d2);
  EXPECT_EQ(RouteTo(ns, "2001:db8:77::9"), got.d1);
  EXPECT_EQ(RouteTo(ns, "127.0.0.1"), got.lo);
  EXPECT_EQ(RouteTo(ns, "::ffff:198.18.1.9"), got.d1);  // IPv4-mapped is looked up as IPv4

  // The winning link goes down: its routes go with it.
  ASSERT_TRUE(ns.Exec("ip link set d2 down"));
  got = LookUp(ns);
  ASSERT_TRUE(got.v4.ok()) << got.v4.error().Message();
  EXPECT_EQ(*got.v4, got.d1);

  // No route at all to a destination is an error, not an index.
  ASSERT_TRUE(ns.Exec("ip route del default"));
  ASSERT_TRUE(ns.Run([&] { EXPECT_FALSE(netmon::RouteInterfaceIndex(Addr::Parse("203.0.113.5").value()).ok()); }));
}

// The interface a new IPv4 socket is bound to after `bind` ran on it (0:
// none).
int BoundIndex(const std::function<util::Error(int socket)>& bind) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  if (auto err = bind(fd)) ADD_FAILURE() << err.Message();
  int index = -1;
  socklen_t len = sizeof index;
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_BINDTOIFINDEX, &index, &len), 0);
  close(fd);
  return index;
}

TEST(SocketBindingNetns, SocketsLeaveByTheRouteToTheirDestination) {
  if (auto why = testsupport::NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  Network net;
  Netns& ns = net.Add("bind");
  ASSERT_TRUE(AddTwoLinks(ns));
  ASSERT_TRUE(ns.Exec("ip route add default via 198.18.1.1 dev d1"));
  ASSERT_TRUE(ns.Run([] {
    const int d1 = static_cast<int>(if_nametoindex("d1")), d2 = static_cast<int>(if_nametoindex("d2"));
    const util::Logf logf;
    // The route to the destination picks the link; the rest go by the
    // default route.
    EXPECT_EQ(BoundIndex([&](int fd) { return netns::Control("tcp", "198.18.2.9:443", fd, AF_INET, logf); }), d2);
    EXPECT_EQ(BoundIndex([&](int fd) { return netns::Control("tcp", "203.0.113.1:443", fd, AF_INET, logf); }), d1);
    EXPECT_EQ(BoundIndex([&](int fd) { return netns::Control("tcp", "127.0.0.1:443", fd, AF_INET, logf); }), 0);
    // The host's own address on a link is reached over loopback: unbound.
    EXPECT_EQ(BoundIndex([&](int fd) { return netns::Control("tcp", "198.18.2.2:443", fd, AF_INET, logf); }), 0);
    // With the default route's rule, the default route's link.
    EXPECT_EQ(BoundIndex([&](int fd) -> util::Error {
                auto plan = netns::Plan("tcp", "198.18.2.9:443", false, netns::SystemRoutes(), logf);
                if (!plan) return plan.error();
                for (const auto& b : *plan) {
                  if (auto err = netns::Bind(fd, b, logf)) return err;
                }
                return {};
              }),
              d1);
  }));
}

}  // namespace
