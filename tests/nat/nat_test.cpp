// Two home networks, each behind a router that masquerades its LAN onto a
// shared "internet" where the control server (with its relay and STUN
// server) lives. The nodes learn their public endpoints by STUN, tell each
// other through the control server, and punch through both routers; where a
// router maps every destination to a new port, they stay on the relay. What
// crosses between the routers is counted by nftables in the routers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/netns_pair.h"

namespace nat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

// The "internet": the control server and the routers' outside addresses.
constexpr char kControlAddr[] = "203.0.113.1";
constexpr char kRouterAWan[] = "203.0.113.2";
constexpr char kRouterBWan[] = "203.0.113.3";
// A second STUN server beside the control server: a second destination, in
// a region of its own that is never home, so that a node can tell whether
// its NAT maps each destination anew.
constexpr char kSecondSTUNAddr[] = "203.0.113.9";
constexpr int kSTUNPort = 3478;

// A home router: forwards between its LAN ("lan") and the internet ("wan"),
// masquerading the LAN behind its outside address, `how` being "" or
// "random" (a new port for every destination), and dropping what nobody
// inside asked for. Counts the UDP it forwards to the other router and the
// TCP to the control server.
std::string RouterRules(const std::string& how, const std::string& otherRouter) {
  return "table ip nat {\n"
         "  chain post {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    oifname \"wan\" masquerade " + how + "\n"
         "  }\n"
         "}\n"
         "table inet lab {\n"
         "  counter udp_to_router {}\n"
         "  counter tcp_to_control {}\n"
         // Like a home router's firewall, unsolicited packets from outside
         // are dropped, so they leave no connection-tracking entry behind
         // that would make the outgoing packets of a punch take a new port.
         "  chain in {\n"
         "    type filter hook input priority 0; policy accept;\n"
         "    iifname \"wan\" ct state new drop\n"
         "  }\n"
         "  chain forwarded {\n"
         "    type filter hook forward priority 0; policy accept;\n"
         "    oifname \"wan\" ip daddr " + otherRouter + " meta l4proto udp counter name udp_to_router\n"
         "    oifname \"wan\" ip daddr " + std::string(kControlAddr) + " meta l4proto tcp counter name tcp_to_control\n"
         "  }\n"
         "}\n";
}

class NatTraversal : public NetnsPairTest {
 protected:
  void SetUp() override { Prepare(/*needsNft=*/true); }

  // Builds the networks; `alphaNat` is the masquerade option of alpha's router.
  void Build(const std::string& alphaNat) {
    const TwoHomes h = BuildTwoHomes(*net_, kControlAddr, kRouterAWan, kRouterBWan);
    ASSERT_FALSE(HasFailure());
    control_ = h.control;
    routerA_ = h.routerA;
    routerB_ = h.routerB;
    alpha_ = h.alpha;
    beta_ = h.beta;
    ASSERT_EQ(routerA_->Nft(RouterRules(alphaNat, kRouterBWan)), "");
    ASSERT_EQ(routerB_->Nft(RouterRules("", kRouterAWan)), "");

    // A second STUN server, at a second address: a control server of its
    // own, whose relay nobody uses.
    ASSERT_TRUE(control_->Exec(std::string("ip addr add ") + kSecondSTUNAddr + "/24 dev eth0"));
    Process& stun2 = mesh_->Spawn("stun2", BRIMFOLIO_CONTROL,
                                  {"--state-dir", (dir_ / "stun2").string(), "--listen",
                                   std::string(kSecondSTUNAddr) + ":0", "--stun-listen",
                                   std::string(kSecondSTUNAddr) + ":" + std::to_string(kSTUNPort)},
                                  {.netns = control_->name()});
    ASSERT_TRUE(stun2.WaitEvent("ready", 30s)) << stun2.Describe();
    const fs::path config = dir_ / "control.json";
    std::ofstream(config) << R"({"relay_regions": [{"RegionID": 901, "RegionCode": "stun2", "RegionName": "second STUN",
        "Avoid": true, "Nodes": [{"Name": "901a", "HostName": ")" << kSecondSTUNAddr << R"(", "IPv4": ")"
                          << kSecondSTUNAddr << R"(", "IPv6": "none", "STUNPort": )" << kSTUNPort
                          << R"(, "STUNOnly": true}]}]})";
    mesh_->StartControl(std::string(kControlAddr) + ":0", {"--config", config.string()}, {.netns = control_->name()});
    ASSERT_FALSE(mesh_->controlURL.empty());

    StartPair(*alpha_, *beta_);
  }

  Netns *control_ = nullptr, *routerA_ = nullptr, *routerB_ = nullptr, *alpha_ = nullptr, *beta_ = nullptr;
};

constexpr uint64_t kBulk = 64ull << 20;

// Both nodes see their router's outside address by STUN, and the bulk of the
// echo goes from router to router, not through the relay.
TEST_F(NatTraversal, TwoMasqueradingRoutersPunchThrough) {
  Build("");
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(alphaNode_->WaitStderr(std::string("v4a=") + kRouterAWan + ":", 30s)) << "alpha's public endpoint";
  EXPECT_TRUE(betaNode_->WaitStderr(std::string("v4a=") + kRouterBWan + ":", 30s)) << "beta's public endpoint";
  EXPECT_TRUE(alphaNode_->WaitStderr("mapvarydest=false", 30s));
  EXPECT_TRUE(betaNode_->WaitStderr("mapvarydest=false", 30s));
  ExpectExchange("first packet");
  EXPECT_TRUE(WaitPeerDirect(*betaNode_, kAlphaDNS, true, kPeerListLag + 15s)) << "beta never reported alpha direct";
  EXPECT_TRUE(WaitPeerDirect(*alphaNode_, kBetaDNS, true, kPeerListLag)) << "alpha never reported beta direct";
  ASSERT_FALSE(HasFailure());

  const auto aUdp = Count(*routerA_, "udp_to_router"), bUdp = Count(*routerB_, "udp_to_router");
  const auto aTcp = Count(*routerA_, "tcp_to_control"), bTcp = Count(*routerB_, "tcp_to_control");
  ExpectEchoBulk(kBulk);
  EXPECT_GE(Count(*routerA_, "udp_to_router").bytes - aUdp.bytes, kBulk) << "alpha's side to beta's router";
  EXPECT_GE(Count(*routerB_, "udp_to_router").bytes - bUdp.bytes, kBulk) << "beta's side to alpha's router";
  const uint64_t relayed = Count(*routerA_, "tcp_to_control").bytes - aTcp.bytes +
                           Count(*routerB_, "tcp_to_control").bytes - bTcp.bytes;
  EXPECT_LT(relayed, kBulk / 64) << "bytes to the control server and relay";
}

// Alpha's router maps every destination to a new port: the endpoint beta
// learns for alpha leads nowhere, so the pair stays on the relay, and works.
TEST_F(NatTraversal, PortPerDestinationNatStaysOnTheRelay) {
  Build("random");
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(alphaNode_->WaitStderr(std::string("v4a=") + kRouterAWan + ":", 30s)) << "alpha's public endpoint";
  EXPECT_TRUE(alphaNode_->WaitStderr("mapvarydest=true", 30s)) << "alpha's check saw one port per destination";
  EXPECT_TRUE(betaNode_->WaitStderr("mapvarydest=false", 30s));
  ExpectExchange("first packet");

  const auto aTcp = Count(*routerA_, "tcp_to_control");
  ExpectEchoBulk(16ull << 20);
  EXPECT_GE(Count(*routerA_, "tcp_to_control").bytes - aTcp.bytes, 16ull << 20) << "through the relay";
  EXPECT_FALSE(WaitPeerDirect(*betaNode_, kAlphaDNS, true, kPeerListLag)) << "beta reported a direct path";
  EXPECT_FALSE(WaitPeerDirect(*alphaNode_, kBetaDNS, true, 0ms)) << "alpha reported a direct path";
}

}  // namespace
}  // namespace nat
