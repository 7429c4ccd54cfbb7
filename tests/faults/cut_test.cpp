// Paths cut silently while a transfer runs, on one LAN of namespaces
// (control server and its relay at 198.18.0.1, alpha .2, beta .3), with
// nftables dropping packets where a broken network would: the link stays
// up, nothing is refused or reset, packets just go missing. The transfer
// must carry on, or resume once the cut heals, and come back intact.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "support/echo_stream.h"
#include "support/netns_pair.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

// A table of its own per cut, so that healing is deleting it. `rules` go
// into a chain at `hook`, ahead of everything else.
std::string CutTable(const std::string& hook, const std::string& rules) {
  return "table inet cut {\n"
         "  counter dropped {}\n"
         "  chain c {\n"
         "    type filter hook " + hook + " priority -10; policy accept;\n" + rules +
         "  }\n"
         "}\n";
}

class Cuts : public NetnsPairTest {
 protected:
  void SetUp() override {
    const OneLan lan = PrepareOneLan(/*needsNft=*/true);
    alpha_ = lan.alpha;
    beta_ = lan.beta;
  }

  static uint64_t Dropped(const Netns& ns) {
    const auto counter = ns.ReadCounter("cut", "dropped");
    return counter ? counter->packets : 0;
  }

  Netns *alpha_ = nullptr, *beta_ = nullptr;
};

// Alpha's packets to beta go missing on the direct path, beta's to alpha
// still arrive. Alpha keeps hearing beta's data there, which must not keep
// the path alive: both sides drop it for the relay, the transfer carries
// on, and once the cut heals they go direct again.
TEST_F(Cuts, OneWayCutOfTheDirectPathDuringATransfer) {
  StartPair(*alpha_, *beta_);
  ASSERT_FALSE(HasFailure());
  ExpectExchange("first packet");
  size_t betaAt = 0, alphaAt = 0;
  ASSERT_TRUE(WaitPeerDirect(*betaNode_, kAlphaDNS, true, kPeerListLag, 0, &betaAt));
  ASSERT_TRUE(WaitPeerDirect(*alphaNode_, kBetaDNS, true, kPeerListLag, 0, &alphaAt));

  const int fd = DialForward();
  ASSERT_GE(fd, 0);
  EchoStream stream(fd, 1ull << 40, 1'000'000);
  ASSERT_TRUE(stream.WaitReceived(500'000, 10s));
  const std::string drop = " meta l4proto udp counter name dropped drop\n";
  ASSERT_EQ(beta_->Nft(CutTable("input", "    iifname \"eth0\" ip saddr " + std::string(kLanAlphaAddr) + drop +
                                             "    iifname \"eth0\" meta nfproto ipv6" + drop)),
            "");
  EXPECT_TRUE(WaitPeerDirect(*betaNode_, kAlphaDNS, false, 60s, betaAt + 1, &betaAt))
      << "beta still reports alpha direct";
  EXPECT_TRUE(WaitPeerDirect(*alphaNode_, kBetaDNS, false, 60s, alphaAt + 1, &alphaAt))
      << "alpha still reports beta direct";
  const uint64_t atFallback = stream.received();
  EXPECT_TRUE(stream.WaitReceived(atFallback + 1'000'000, 20s)) << "the stream stalled after the cut";
  EXPECT_GT(Dropped(*beta_), 0u);

  ASSERT_EQ(beta_->Nft("delete table inet cut"), "");
  EXPECT_TRUE(WaitPeerDirect(*betaNode_, kAlphaDNS, true, 60s, betaAt + 1)) << "beta never went direct again";
  EXPECT_TRUE(WaitPeerDirect(*alphaNode_, kBetaDNS, true, 60s, alphaAt + 1)) << "alpha never went direct again";
  ExpectIntact(stream.Finish(false));
}

// Nodes that talk only through the relay (alpha can send no UDP) lose
// every TCP segment between alpha and the control server, relay and map
// poll alike, for 20 s, its link up all along. Once the blackhole lifts
// the stream resumes, comes back intact, and new connections work.
TEST_F(Cuts, RelayBlackholedDuringATransfer) {
  ASSERT_EQ(alpha_->Nft("table inet noudp {\n"
                        "  chain c {\n"
                        "    type filter hook output priority 0; policy accept;\n"
                        "    oifname \"eth0\" meta l4proto udp drop\n"
                        "  }\n"
                        "}\n"),
            "");
  StartPair(*alpha_, *beta_);
  ASSERT_FALSE(HasFailure());
  const int fd = DialForward();
  ASSERT_GE(fd, 0);
  EchoStream stream(fd, 1ull << 40, 1'000'000);
  ASSERT_TRUE(stream.WaitReceived(500'000, 30s));

  const std::string drop = " meta l4proto tcp counter name dropped drop\n";
  ASSERT_EQ(alpha_->Nft(CutTable("output", "    ip daddr " + std::string(kLanControlAddr) + drop)), "");
  ASSERT_EQ(alpha_->Nft("add chain inet cut in { type filter hook input priority -10; policy accept; }\n"
                        "add rule inet cut in ip saddr " + std::string(kLanControlAddr) + drop),
            "");
  std::this_thread::sleep_for(20s);
  const uint64_t atHeal = stream.received();
  const uint64_t dropped = Dropped(*alpha_);
  ASSERT_EQ(alpha_->Nft("delete table inet cut"), "");
  EXPECT_GT(dropped, 0u) << "the blackhole met no traffic";

  EXPECT_TRUE(stream.WaitReceived(atHeal + 1'000'000, 120s)) << "the stream did not resume";
  ExpectIntact(stream.Finish(false));
  ExpectExchange("after the blackhole");
  std::cout << dropped << " segments dropped by the blackhole\n";
}

}  // namespace
}  // namespace faults
