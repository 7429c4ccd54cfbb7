// Two nodes on one LAN of namespaces go direct, then lose a share of every
// UDP packet they send each other (nftables' random numbers, in both
// namespaces). WireGuard carries on and the stack's TCP resends: a 64 MiB
// echo must come back whole and unchanged.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "support/netns_pair.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// Drops `percent` of the UDP a node receives on the LAN from anything but
// the control server, counting what it drops. (Dropped on the way in, as a
// lossy link would: a drop on the way out fails the sender's call instead.)
std::string RandomLoss(int percent) {
  const std::string drop = " meta l4proto udp numgen random mod 100 < " + std::to_string(percent) +
                           " counter name dropped drop\n";
  return "table inet lab {\n"
         "  counter dropped {}\n"
         "  chain in {\n"
         "    type filter hook input priority 0; policy accept;\n"
         "    iifname \"eth0\" ip saddr != " + std::string(kLanControlAddr) + drop +
         "    iifname \"eth0\" meta nfproto ipv6" + drop +
         "  }\n"
         "}\n";
}

class Loss : public NetnsPairTest, public ::testing::WithParamInterface<int> {};

TEST_P(Loss, DirectPathCarriesABulkEchoIntact) {
  const OneLan lan = PrepareOneLan(/*needsNft=*/true);
  if (IsSkipped()) return;
  ASSERT_FALSE(HasFailure());
  // Between namespaces a segmentation-offloaded run of datagrams crosses the
  // veth pair as one buffer, and nftables keeps or drops it whole: a burst
  // of up to 64 lost datagrams where a lossy link loses one at a time. The
  // nodes send one datagram per message here, so that the loss is per packet.
  nodeEnv_ = {"LX_DEBUG_DISABLE_UDP_OFFLOAD=1"};
  Netns& alpha = *lan.alpha;
  Netns& beta = *lan.beta;
  StartPair(alpha, beta);
  ASSERT_FALSE(HasFailure());
  ExpectExchange("first packet");
  ASSERT_TRUE(WaitPeerDirect(*betaNode_, kAlphaDNS, true, kPeerListLag)) << "beta never went direct";
  ASSERT_TRUE(WaitPeerDirect(*alphaNode_, kBetaDNS, true, kPeerListLag)) << "alpha never went direct";

  const int percent = GetParam();
  ASSERT_EQ(alpha.Nft(RandomLoss(percent)), "");
  ASSERT_EQ(beta.Nft(RandomLoss(percent)), "");
  constexpr uint64_t kBytes = 64ull << 20;
  const auto start = std::chrono::steady_clock::now();
  ExpectEchoBulk(kBytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The loss fell on the transfer itself (some 54,000 packets each way),
  // though under heavy loss part of it may move to the relay.
  const uint64_t dropped = Count(alpha, "dropped").packets + Count(beta, "dropped").packets;
  EXPECT_GT(dropped, 1'000u) << "the transfer did not cross the lossy path";
  std::cout << percent << " % loss: 64 MiB echoed in " << seconds << " s, " << dropped << " packets dropped\n";
}

INSTANTIATE_TEST_SUITE_P(Percent, Loss, ::testing::Values(10, 30), [](const auto& info) {
  return std::to_string(info.param) + "Percent";
});

}  // namespace
}  // namespace faults
