// Outbound sockets bound by the routing table of a namespace the test
// builds: two links, the default route over the first.
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "net/netns/netns.h"
#include "support/netns.h"

namespace {

using testsupport::Netns;
using testsupport::Network;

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
  ASSERT_TRUE(ns.Exec(
      "ip link add d1 type veth peer name p1 && ip link add d2 type veth peer name p2 && "
      "ip link set p1 up && ip link set p2 up && ip link set d1 up && ip link set d2 up && "
      "ip addr add 198.18.1.2/24 dev d1 && ip addr add 198.18.2.2/24 dev d2 && "
      "ip route add default via 198.18.1.1 dev d1"));
  ASSERT_TRUE(ns.Run([] {
    const int d1 = static_cast<int>(if_nametoindex("d1")), d2 = static_cast<int>(if_nametoindex("d2"));
    const util::Logf logf;
    // The route to the destination picks the link; the rest go by the
    // default route.
    EXPECT_EQ(BoundIndex([&](int fd) { return netns::Control("tcp", "198.18.2.9:443", fd, AF_INET, logf); }), d2);
    EXPECT_EQ(BoundIndex([&](int fd) { return netns::Control("tcp", "203.0.113.1:443", fd, AF_INET, logf); }), d1);
    EXPECT_EQ(BoundIndex([&](int fd) { return netns::Control("tcp", "127.0.0.1:443", fd, AF_INET, logf); }), 0);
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
