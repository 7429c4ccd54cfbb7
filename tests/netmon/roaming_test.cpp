// A node whose default route moves to another link while a connection
// through it runs: the node sees the change, binds anew, and the connection
// carries on to a whole, checked end.
//
// Alpha sits on two home LANs, each behind a router that masquerades it onto
// the "internet" where the control server (and its relay) lives; beta is on
// the second LAN. Alpha's default route leaves through the first router,
// then moves to the second while the first link goes down.
#include <gtest/gtest.h>

#include "support/echo_stream.h"
#include "support/netns_pair.h"

namespace netmonroaming {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr char kControlAddr[] = "198.18.0.1";

std::string Masquerade() {
  return "table ip nat {\n"
         "  chain post {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    oifname \"wan\" masquerade\n"
         "  }\n"
         "}\n";
}

class Roaming : public NetnsPairTest {
 protected:
  void SetUp() override { Prepare(/*needsNft=*/true); }
};

TEST_F(Roaming, ConnectionSurvivesTheDefaultRouteMovingToAnotherLink) {
  const TwoHomes h = BuildTwoHomes(*net_, kControlAddr, "198.18.0.10", "198.18.0.11");
  ASSERT_FALSE(HasFailure());
  // Alpha's second link, on the second LAN, with no route through it yet.
  const Netns lanB(net_->prefix() + "-lanb");
  ASSERT_TRUE(net_->Attach(*h.alpha, lanB, "192.168.2.5/24", "", "eth1"));
  ASSERT_EQ(h.routerA->Nft(Masquerade()), "");
  ASSERT_EQ(h.routerB->Nft(Masquerade()), "");
  mesh_->StartControl(std::string(kControlAddr) + ":0", {}, {.netns = h.control->name()});
  ASSERT_FALSE(mesh_->controlURL.empty());

  StartPair(*h.alpha, *h.beta);
  ASSERT_FALSE(HasFailure());
  ExpectExchange("before the move");

  const int fd = DialForward();
  ASSERT_GE(fd, 0);
  EchoStream stream(fd, 1ull << 40, 500'000);
  ASSERT_TRUE(stream.WaitReceived(250'000, 20s));

  const size_t logFrom = alphaNode_->Stderr().size();
  ASSERT_TRUE(h.alpha->Exec("ip route replace default via 192.168.2.1 dev eth1 && ip link set eth0 down"));
  EXPECT_TRUE(alphaNode_->WaitStderrLine("LinkChange: major, rebinding", 20s, logFrom))
      << "alpha never noticed the move";
  EXPECT_TRUE(alphaNode_->WaitStderrLine("Rebind; defIf=\"eth1\"", 20s, logFrom));

  // The stream goes on over the new link.
  const uint64_t atMove = stream.received();
  EXPECT_TRUE(stream.WaitReceived(atMove + 2'000'000, 60s)) << "the stream stalled after the move";
  ExpectIntact(stream.Finish(false));
  ExpectExchange("after the move");
}

}  // namespace
}  // namespace netmonroaming
