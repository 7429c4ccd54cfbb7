// A home network behind a router that runs Debian's miniupnpd (UPnP IGD,
// NAT-PMP and PCP) and masquerades its LAN onto an isolated "internet", where
// the control server (with its relay and STUN server) lives, and a second
// home network behind a plain masquerading router. Node alpha, behind the
// first router, maps its port there; what reaches the router is counted by
// nftables in it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "support/echo_stream.h"
#include "support/mesh.h"
#include "support/netns.h"
#include "support/netns_pair.h"
#include "support/tcp.h"

namespace portmap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

// The "internet". miniupnpd maps only on a public address, so these are
// public-range addresses, on networks that reach no further than the
// test's own namespaces.
constexpr char kControlAddr[] = "11.0.0.1";
constexpr char kRouterAWan[] = "11.0.0.2";
constexpr char kRouterBWan[] = "11.0.0.3";
constexpr char kAlphaAddr[] = "192.168.1.2";  // as BuildTwoHomes places alpha
constexpr char kAlphaDNS[] = "alpha.brimfolio.internal";
constexpr int kForwardPort = 9000;  // beta's connect rule, on beta's loopback
constexpr auto kPeerListLag = 15s;

// Alpha's router: the table and chains miniupnpd fills (its rules accept
// and forward what it mapped), masquerading `how` ("" or "random"), and a
// firewall that drops what nobody inside asked for. The "lab" table counts
// what the LAN sends to the router's mapping ports and the UDP from beta's
// router that a mapping let in.
std::string RouterARules(const std::string& how) {
  return "table inet filter {\n"
         "  chain forward {\n"
         "    type filter hook forward priority 0; policy accept;\n"
         "    jump miniupnpd\n"
         "    iifname \"wan\" ct state new drop\n"
         "  }\n"
         "  chain miniupnpd {}\n"
         "  chain prerouting {\n"
         "    type nat hook prerouting priority -100; policy accept;\n"
         "    jump prerouting_miniupnpd\n"
         "  }\n"
         "  chain prerouting_miniupnpd {}\n"
         "  chain postrouting {\n"
         "    type nat hook postrouting priority 100; policy accept;\n"
         "    jump postrouting_miniupnpd\n"
         "    oifname \"wan\" masquerade " + how + "\n"
         "  }\n"
         "  chain postrouting_miniupnpd {}\n"
         "}\n"
         "table inet lab {\n"
         "  counter to_mapping_ports {}\n"
         "  counter mapped_udp_in {}\n"
         "  chain in {\n"
         "    type filter hook input priority 0; policy accept;\n"
         "    iifname \"lan\" udp dport { 1900, 5351 } counter name to_mapping_ports\n"
         "    iifname \"wan\" ct state new drop\n"
         "  }\n"
         "  chain forwarded {\n"
         "    type filter hook forward priority -10; policy accept;\n"
         "    iifname \"wan\" ip saddr " + std::string(kRouterBWan) +
         " ct status dnat meta l4proto udp counter name mapped_udp_in\n"
         "  }\n"
         "}\n";
}

// Beta's router: plain masquerading and the same firewall.
std::string RouterBRules() {
  return "table ip nat {\n"
         "  chain post {\n"
         "    type nat hook postrouting priority srcnat; policy accept;\n"
         "    oifname \"wan\" masquerade\n"
         "  }\n"
         "}\n"
         "table inet lab {\n"
         "  chain in {\n"
         "    type filter hook input priority 0; policy accept;\n"
         "    iifname \"wan\" ct state new drop\n"
         "  }\n"
         "  chain forwarded {\n"
         "    type filter hook forward priority 0; policy accept;\n"
         "    iifname \"wan\" ct state new drop\n"
         "  }\n"
         "}\n";
}

struct RouterOptions {
  bool upnp = true, natpmp = true;
  std::string masquerade = "";
};

class PortMapping : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
    if (FindTool("nft").empty()) GTEST_SKIP() << "needs nft (nftables)";
    if (FindTool("miniupnpd").empty()) GTEST_SKIP() << "needs miniupnpd (Debian's miniupnpd-nftables)";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) /
           ("brimfolio-portmap-" + std::string(info->name()) + "-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }

  void TearDown() override {
    Dismantle();
    if (!HasFailure() && !dir_.empty()) fs::remove_all(dir_);
  }

  // Stops everything and removes the namespaces, for another Build.
  void Dismantle() {
    if (mesh_) mesh_->ExpectOnlyEventLines();
    mesh_.reset();  // the processes go before their namespaces
    echo_.reset();
    net_.reset();
  }

  // The networks, the control server and alpha's router with miniupnpd.
  void Build(const RouterOptions& ro) {
    run_++;
    net_ = std::make_unique<Network>();
    const TwoHomes h = BuildTwoHomes(*net_, kControlAddr, kRouterAWan, kRouterBWan);
    ASSERT_FALSE(HasFailure());
    control_ = h.control;
    routerA_ = h.routerA;
    routerB_ = h.routerB;
    alpha_ = h.alpha;
    beta_ = h.beta;
    ASSERT_EQ(routerA_->Nft(RouterARules(ro.masquerade)), "");
    ASSERT_EQ(routerB_->Nft(RouterBRules()), "");

    // Every build has a directory of its own: no state carries over.
    const fs::path dir = dir_ / std::to_string(run_);
    fs::create_directories(dir);
    mesh_ = std::make_unique<MeshProcesses>(dir, BRIMFOLIO_NET, BRIMFOLIO_CONTROL);
    const fs::path conf = dir / "miniupnpd.conf";
    std::ofstream(conf) << "ext_ifname=wan\n"
                        << "listening_ip=lan\n"
                        << "http_port=0\n"
                        << "enable_upnp=" << (ro.upnp ? "yes" : "no") << "\n"
                        << "enable_natpmp=" << (ro.natpmp ? "yes" : "no") << "\n"
                        << "secure_mode=yes\n"
                        << "system_uptime=yes\n"
                        << "uuid=3b2c8d46-8d0e-4b4e-9c37-6c1f6a0c0001\n"
                        << "upnp_table_name=filter\n"
                        << "upnp_nat_table_name=filter\n"
                        << "upnp_forward_chain=miniupnpd\n"
                        << "upnp_nat_chain=prerouting_miniupnpd\n"
                        << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
                        << "allow 1024-65535 192.168.1.0/24 1024-65535\n"
                        << "deny 0-65535 0.0.0.0/0 0-65535\n";
    // A PID file of its own: the default one is shared by every namespace.
    router_ = &mesh_->Spawn("miniupnpd", "miniupnpd", {"-f", conf.string(), "-P", (dir / "miniupnpd.pid").string(), "-d"},
                            {.netns = routerA_->name()});
    ASSERT_TRUE(router_->WaitStderr(ro.natpmp ? "Listening for NAT-PMP/PCP traffic" : "HTTP listening", 10s))
        << router_->Describe();

    mesh_->StartControl(std::string(kControlAddr) + ":0", {}, {.netns = control_->name()});
    ASSERT_FALSE(mesh_->controlURL.empty());
  }

  // Alpha serves an echo server on its port 8080; `env` adds to its
  // environment (port mapping is on unless it says otherwise).
  void StartAlpha(std::vector<std::string> env = {}) {
    alpha_->Run([&] { echo_ = std::make_unique<EchoServer>(); });
    ASSERT_TRUE(echo_);
    env.insert(env.begin(), "LX_DISABLE_PORTMAPPER");
    started_ = std::chrono::steady_clock::now();
    alphaNode_ = &mesh_->StartNode("alpha", "alpha", {"--serve", "8080=" + echo_->target()}, true,
                                   {.env = env, .netns = alpha_->name()});
    mesh_->WaitUp(*alphaNode_);
  }

  void StartBeta() {
    betaNode_ = &mesh_->StartNode("beta", "beta",
                                  {"--connect", "127.0.0.1:" + std::to_string(kForwardPort) + "=alpha:8080"}, true,
                                  {.env = {"LX_DISABLE_PORTMAPPER"}, .netns = beta_->name()});
    mesh_->WaitUp(*betaNode_);
    ASSERT_TRUE(betaNode_->WaitEvent("forwarding", 5s));
  }

  // The external port of alpha's mapping as alpha reported it ("endpoints
  // changed: ... 11.0.0.2:PORT (portmap)"), or 0 when none came in time.
  int WaitMappedPort(std::chrono::seconds limit = 30s) {
    const std::string marker = std::string(kRouterAWan) + ":";
    if (!alphaNode_->WaitStderr(" (portmap)", limit)) return 0;
    const auto since = std::chrono::steady_clock::now() - started_;
    std::printf("alpha reported its mapped endpoint %.2f s after it was started\n",
                std::chrono::duration<double>(since).count());
    std::smatch m;
    const std::string err = alphaNode_->Stderr();
    static const std::regex re(R"(endpoints changed: .*?11\.0\.0\.2:(\d+) \(portmap\))");
    if (!std::regex_search(err, m, re)) return 0;
    return std::stoi(m[1]);
  }

  // miniupnpd's forwarding rules.
  std::string Redirects() { return routerA_->Exec("nft list chain inet filter prerouting_miniupnpd").value_or(""); }
  bool Redirected(int port) {
    const std::string r = Redirects();
    return r.find("dport " + std::to_string(port) + " dnat ip to " + kAlphaAddr + ":") != std::string::npos;
  }

  Netns::Counter Count(const std::string& counter) {
    auto c = routerA_->ReadCounter("lab", counter);
    EXPECT_TRUE(c) << counter;
    return c ? *c : Netns::Counter{};
  }

  fs::path dir_;
  std::unique_ptr<Network> net_;
  Netns *control_ = nullptr, *routerA_ = nullptr, *routerB_ = nullptr, *alpha_ = nullptr, *beta_ = nullptr;
  std::unique_ptr<EchoServer> echo_;
  std::unique_ptr<MeshProcesses> mesh_;
  Process *router_ = nullptr, *alphaNode_ = nullptr, *betaNode_ = nullptr;
  std::chrono::steady_clock::time_point started_;
  int run_ = 0;
};

// One protocol family at a time on the router: alpha obtains a mapping of
// its port (miniupnpd's dnat rule), reports it as an endpoint (its check
// saw `report`, its mapping is `mapping`), and removes it when it stops.
// UPnP IGD alone means discovery, the device description and
// AddPortMapping; NAT-PMP and PCP alone are both answered, and NAT-PMP is
// used. Renewal needs a lease shorter than miniupnpd gives NAT-PMP: the unit
// test against a gateway of its own shows it.
TEST_F(PortMapping, OneProtocolFamilyAtATime) {
  struct Case {
    RouterOptions router;
    const char* report;
    const char* mapping;
  };
  for (const Case& tc : {Case{{.upnp = true, .natpmp = false}, "portmap=Uxx", "mapping: upnpMapping{"},
                         Case{{.upnp = false, .natpmp = true}, "portmap=xMC", "mapping: pmpMapping{"}}) {
    SCOPED_TRACE(tc.report);
    Build(tc.router);
    ASSERT_FALSE(HasFailure());
    StartAlpha();
    ASSERT_FALSE(HasFailure());
    const int port = WaitMappedPort();
    ASSERT_NE(port, 0) << alphaNode_->Stderr();
    EXPECT_TRUE(Redirected(port)) << Redirects();
    EXPECT_TRUE(alphaNode_->WaitStderr(tc.report, 5s));
    EXPECT_TRUE(alphaNode_->WaitStderr(tc.mapping, 5s));
    EXPECT_GT(Count("to_mapping_ports").packets, 0u);
    mesh_->Stop(*alphaNode_, SIGINT, 20s);
    EXPECT_FALSE(Redirected(port)) << Redirects();
    Dismantle();
  }
}

// Alpha's router gives every destination a new port, which defeats hole
// punching (beta stays on the relay without a mapping); beta, on the
// router's outside, reaches alpha directly through the mapping. Beta's own
// router answers no port-mapping protocol: its probe finds nothing.
TEST_F(PortMapping, WanPeerReachesTheNodeThroughTheMapping) {
  Build({.masquerade = "random"});
  ASSERT_FALSE(HasFailure());
  StartAlpha();
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(WaitMappedPort(), 0) << alphaNode_->Stderr();
  StartBeta();
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(betaNode_->WaitStderr("portmap=xxx", 30s)) << "beta's probe of a router without port mapping";
  std::optional<std::string> reply;
  beta_->Run([&] { reply = Exchange(kForwardPort, "through the mapping", 60s); });
  EXPECT_EQ(reply, std::optional<std::string>(Echoed("through the mapping")));
  EXPECT_TRUE(WaitPeerDirect(*betaNode_, kAlphaDNS, true, kPeerListLag + 15s)) << "beta never reported alpha direct";
  EXPECT_GT(Count("mapped_udp_in").packets, 0u) << "UDP from beta's router let in by the mapping";
}

// With the switch, alpha sends nothing to the router's NAT-PMP/PCP port or
// to SSDP (gateway or multicast group), through a whole network check.
TEST_F(PortMapping, SwitchedOffSendsNothing) {
  Build({});
  ASSERT_FALSE(HasFailure());
  StartAlpha({"LX_DISABLE_PORTMAPPER=1"});
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(alphaNode_->WaitStderr("report: udp=true", 30s)) << alphaNode_->Stderr();
  EXPECT_EQ(Count("to_mapping_ports").packets, 0u);
  EXPECT_EQ(Redirects().find("dnat"), std::string::npos) << Redirects();
}

}  // namespace
}  // namespace portmap
