// Two nodes on one LAN, built from network namespaces joined only to each
// other: a bridge, the control server (and its relay) on it, and the nodes.
// They must find the direct UDP path between them, carry bulk over it and
// not over the relay, fall back to the relay when it is cut without
// breaking a connection, and take it again when it heals. What crosses the
// LAN is counted by nftables in the nodes' namespaces, not by the nodes.
#include <gtest/gtest.h>

#include "support/echo_stream.h"
#include "support/netns_pair.h"

namespace directpath {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// nftables in each node's namespace. On the LAN a node sends UDP to the
// other node (the direct path, over IPv4 or IPv6) or to the control server
// (STUN): counters of the first and of the TCP to the control server (the
// relay and the map), and a chain where a test drops traffic.
std::string CountingRules() {
  const std::string control = kLanControlAddr;
  return "table inet lab {\n"
         "  counter udp_to_peer {}\n"
         "  counter tcp_to_control {}\n"
         "  counter udp_dropped {}\n"
         "  chain out {\n"
         "    type filter hook output priority 0; policy accept;\n"
         "    oifname \"eth0\" ip daddr != " + control + " meta l4proto udp counter name udp_to_peer\n"
         "    oifname \"eth0\" meta nfproto ipv6 meta l4proto udp counter name udp_to_peer\n"
         "    ip daddr " + control + " meta l4proto tcp counter name tcp_to_control\n"
         "  }\n"
         "  chain cut {\n"
         "    type filter hook output priority -10; policy accept;\n"
         "  }\n"
         "}\n";
}

// Drops (and counts) the UDP a node sends to the other node, or with
// `everything` all UDP it sends on the LAN.
std::string DropUdp(bool everything) {
  const std::string drop = " meta l4proto udp counter name udp_dropped drop\n";
  if (everything) return "add rule inet lab cut oifname \"eth0\"" + drop;
  return "add rule inet lab cut oifname \"eth0\" ip daddr != " + std::string(kLanControlAddr) + drop +
         "add rule inet lab cut oifname \"eth0\" meta nfproto ipv6" + drop;
}

class DirectPath : public NetnsPairTest {
 protected:
  void SetUp() override {
    const OneLan lan = PrepareOneLan(/*needsNft=*/true);
    if (IsSkipped() || HasFailure()) return;
    alpha_ = lan.alpha;
    beta_ = lan.beta;
    ASSERT_EQ(alpha_->Nft(CountingRules()), "");
    ASSERT_EQ(beta_->Nft(CountingRules()), "");
  }

  void StartNodes() { StartPair(*alpha_, *beta_); }

  Netns *alpha_ = nullptr, *beta_ = nullptr;
};

// The first packet sets off discovery; both sides report the direct path
// soon after, and a 64 MiB echo crosses the LAN as UDP between the two
// nodes while the relay carries next to nothing.
TEST_F(DirectPath, NodesOnOneLanGoDirectAndCarryBulkOverIt) {
  StartNodes();
  ASSERT_FALSE(HasFailure());
  ExpectExchange("first packet");
  EXPECT_TRUE(WaitPeerDirect(*betaNode_, kAlphaDNS, true, kPeerListLag)) << "beta never reported alpha direct";
  EXPECT_TRUE(WaitPeerDirect(*alphaNode_, kBetaDNS, true, kPeerListLag)) << "alpha never reported beta direct";
  ASSERT_FALSE(HasFailure());

  constexpr uint64_t kBytes = 64ull << 20;
  const auto alphaUdp = Count(*alpha_, "udp_to_peer"), betaUdp = Count(*beta_, "udp_to_peer");
  const auto alphaRelay = Count(*alpha_, "tcp_to_control"), betaRelay = Count(*beta_, "tcp_to_control");
  ExpectEchoBulk(kBytes);

  // Each way the payload crossed once, as UDP from node to node; the relay
  // saw a few map and keep-alive messages at most.
  const uint64_t betaSent = Count(*beta_, "udp_to_peer").bytes - betaUdp.bytes;
  const uint64_t alphaSent = Count(*alpha_, "udp_to_peer").bytes - alphaUdp.bytes;
  EXPECT_GE(betaSent, kBytes) << "beta to alpha over the LAN";
  EXPECT_GE(alphaSent, kBytes) << "alpha to beta over the LAN";
  const uint64_t relayed = Count(*alpha_, "tcp_to_control").bytes - alphaRelay.bytes +
                           Count(*beta_, "tcp_to_control").bytes - betaRelay.bytes;
  EXPECT_LT(relayed, kBytes / 64) << "bytes the nodes sent to the control server and relay";
}

// The direct path is cut while a transfer runs: the transfer carries on
// through the relay and completes intact, "direct" turns false; once the
// cut heals the nodes take the direct path again.
TEST_F(DirectPath, CutPathFallsBackToTheRelayAndComesBack) {
  StartNodes();
  ASSERT_FALSE(HasFailure());
  ExpectExchange("first packet");
  size_t betaAt = 0, alphaAt = 0;
  ASSERT_TRUE(WaitPeerDirect(*betaNode_, kAlphaDNS, true, kPeerListLag, 0, &betaAt));
  ASSERT_TRUE(WaitPeerDirect(*alphaNode_, kBetaDNS, true, kPeerListLag, 0, &alphaAt));

  int fd = DialForward();
  ASSERT_GE(fd, 0);
  EchoStream stream(fd, 1ull << 40, 1'000'000);
  ASSERT_TRUE(stream.WaitReceived(500'000, 10s));

  auto relayed = [&] { return Count(*alpha_, "tcp_to_control").bytes + Count(*beta_, "tcp_to_control").bytes; };
  const uint64_t relayedBeforeCut = relayed();
  ASSERT_EQ(alpha_->Nft(DropUdp(/*everything=*/false)), "");
  ASSERT_EQ(beta_->Nft(DropUdp(/*everything=*/false)), "");
  EXPECT_TRUE(WaitPeerDirect(*betaNode_, kAlphaDNS, false, 60s, betaAt + 1, &betaAt))
      << "beta still reports alpha direct";
  EXPECT_TRUE(WaitPeerDirect(*alphaNode_, kBetaDNS, false, 60s, alphaAt + 1, &alphaAt))
      << "alpha still reports beta direct";
  // The stream moves on through the relay.
  const uint64_t atFallback = stream.received();
  EXPECT_TRUE(stream.WaitReceived(atFallback + 1'000'000, 20s)) << "the stream stalled after the cut";
  EXPECT_GT(Count(*alpha_, "udp_dropped").packets + Count(*beta_, "udp_dropped").packets, 0u);
  EXPECT_GE(relayed() - relayedBeforeCut, 1'000'000u) << "the stream did not move to the relay";

  ASSERT_EQ(alpha_->Nft("flush chain inet lab cut"), "");
  ASSERT_EQ(beta_->Nft("flush chain inet lab cut"), "");
  EXPECT_TRUE(WaitPeerDirect(*betaNode_, kAlphaDNS, true, 60s, betaAt + 1)) << "beta never went direct again";
  EXPECT_TRUE(WaitPeerDirect(*alphaNode_, kBetaDNS, true, 60s, alphaAt + 1)) << "alpha never went direct again";

  auto r = stream.Finish(false);
  EXPECT_TRUE(r.halfClosed);
  EXPECT_TRUE(r.cleanEnd) << "the connection broke";
  EXPECT_TRUE(r.trailerOk);
  EXPECT_GT(r.sent, 2'000'000u);
  EXPECT_EQ(r.echoed, r.sent);
  EXPECT_EQ(r.echoedSha256, r.sentSha256);
}

// A node whose outbound UDP is all dropped (its own loopback aside) never
// has a direct path, and its connections work through the relay.
TEST_F(DirectPath, NodeThatCannotSendUdpWorksThroughTheRelay) {
  ASSERT_EQ(alpha_->Nft(DropUdp(/*everything=*/true)), "");
  StartNodes();
  ASSERT_FALSE(HasFailure());
  int fd = DialForward();
  ASSERT_GE(fd, 0);
  EchoStream stream(fd, 4 << 20);
  auto r = stream.Finish(true);
  EXPECT_TRUE(r.cleanEnd && r.trailerOk);
  EXPECT_EQ(r.echoed, uint64_t{4} << 20);
  EXPECT_EQ(r.echoedSha256, r.sentSha256);
  ExpectExchange("and again");

  EXPECT_GT(Count(*alpha_, "udp_dropped").packets, 0u) << "alpha never tried UDP";
  // Beta's packets reach alpha, alpha's answers never leave: a path that
  // works one way only is not taken. A peer list that changes shows within
  // one listing period.
  EXPECT_FALSE(WaitPeerDirect(*betaNode_, kAlphaDNS, true, kPeerListLag)) << "beta reported a direct path";
  EXPECT_FALSE(WaitPeerDirect(*alphaNode_, kBetaDNS, true, 0ms)) << "alpha reported a direct path";
}

}  // namespace
}  // namespace directpath
