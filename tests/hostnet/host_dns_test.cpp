// A node given its control server by name, resolved through dnsmasq on the
// namespaces' LAN. It must keep reaching the server when the DNS server
// dies (the answer it cached), and when the DNS server lies (the relay of
// its last map answers for the name). Each case restarts the control
// server so that the node has to dial it anew, then starts a new node: the
// first node lists the newcomer only once it has reconnected.
#include <gtest/gtest.h>

#include <fstream>

#include "support/netns_pair.h"

namespace hostdns {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr char kControlName[] = "control.brim.test";

class HostDNS : public NetnsPairTest {
 protected:
  // A LAN of namespaces on `subnet` (".0/24" of it): the control server at
  // .1 with the name in its bootstrap answers, dnsmasq at .53, nodes from
  // .2 up.
  void Build(const std::string& subnet) {
    Prepare(/*needsNft=*/false);
    if (IsSkipped()) return;
    if (FindTool("dnsmasq").empty()) GTEST_SKIP() << "needs dnsmasq";
    subnet_ = subnet;
    lan_ = &net_->AddLan("lan");
    control_ = &net_->Add("control");
    dns_ = &net_->Add("dns");
    net_->Attach(*control_, *lan_, Addr(1) + "/24");
    net_->Attach(*dns_, *lan_, Addr(53) + "/24");
    ASSERT_TRUE(net_->ok()) << "could not build the LAN of namespaces " << net_->prefix() << "-*";

    config_ = (dir_ / "control.json").string();
    std::ofstream(config_) << R"({"bootstrap_dns": {")" << kControlName << R"(": [")" << Addr(1) << R"("]}})";
    resolvConf_ = (dir_ / "resolv.conf").string();
    std::ofstream(resolvConf_) << "nameserver " << Addr(53) << "\noptions timeout:1 attempts:2\n";
    StartControl();
  }

  std::string Addr(int host) const { return subnet_ + "." + std::to_string(host); }

  void StartControl() {
    const std::string listen = mesh_->controlListen.empty() ? Addr(1) + ":0" : mesh_->controlListen;
    control_proc_ = &mesh_->StartControl(listen, {"--config", config_}, {.netns = control_->name()});
    ASSERT_FALSE(mesh_->controlURL.empty());
  }

  void RestartControl() {
    control_proc_->Terminate(5s);
    StartControl();
  }

  // dnsmasq, answering every query for the control server's name with
  // `answer` and nothing else.
  void StartDNS(const std::string& answer) {
    dnsmasq_ = &mesh_->Spawn("dnsmasq", "dnsmasq",
                             {"--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                              "--bind-interfaces", "--listen-address=" + Addr(53), "--pid-file=",
                              "--address=/" + std::string(kControlName) + "/" + answer, "--log-queries",
                              "--log-facility=-"},
                             {.netns = dns_->name()});
    ASSERT_TRUE(dnsmasq_->WaitStderr("started", 10s)) << dnsmasq_->Describe();
  }

  // A node in a namespace of its own at .`host`, up. By name, it asks the
  // DNS server for the control server; else it is given the address.
  Process& StartNode(const std::string& name, int host, bool byName) {
    Netns& ns = net_->Add(name);
    net_->Attach(ns, *lan_, Addr(host) + "/24");
    EXPECT_TRUE(net_->ok()) << "could not attach " << name;
    ProcessOptions options{.netns = ns.name()};
    const std::string byAddress = mesh_->controlURL;
    if (byName) {
      options.resolvConf = resolvConf_;
      options.env.push_back("LX_DEBUG_DNS_CACHE=1");  // its decisions, for a failure report
      const std::string port = mesh_->controlListen.substr(mesh_->controlListen.rfind(':') + 1);
      mesh_->controlURL = "http://" + std::string(kControlName) + ":" + port;
    }
    Process& node = mesh_->StartNode(name, name, {}, true, options);
    mesh_->controlURL = byAddress;
    mesh_->WaitUp(node);
    return node;
  }

  // Whether `node` lists `peer` online within `timeout`.
  static bool Lists(Process& node, const std::string& peer, std::chrono::seconds timeout) {
    return WaitPeerDirect(node, peer + ".brimfolio.internal", false, timeout);
  }

  std::string subnet_, config_, resolvConf_;
  Netns *lan_ = nullptr, *control_ = nullptr, *dns_ = nullptr;
  Process *control_proc_ = nullptr, *dnsmasq_ = nullptr;
};

// 198.18.0.0/15 is not private: the node caches the answer, and rides on
// it through a restart of the control server while the DNS server is gone.
TEST_F(HostDNS, ACachedAnswerOutlivesTheDNSServer) {
  Build("198.18.0");
  if (IsSkipped()) return;
  StartDNS(Addr(1));
  Process& alpha = StartNode("alpha", 2, /*byName=*/true);
  ASSERT_TRUE(dnsmasq_->WaitStderr(std::string("query[A] ") + kControlName, 5s)) << dnsmasq_->Describe();
  StartNode("beta", 3, /*byName=*/false);
  ASSERT_TRUE(Lists(alpha, "beta", kPeerListLag)) << alpha.Describe();

  dnsmasq_->Terminate(5s);
  RestartControl();
  StartNode("gamma", 4, /*byName=*/false);
  EXPECT_TRUE(Lists(alpha, "gamma", 60s)) << "alpha never reached the restarted control server\n"
                                           << alpha.Describe();
  EXPECT_EQ(alpha.Stderr().find("bootstrapDNS("), std::string::npos) << "the cache should have answered";
}

// A private answer is not cached, so the node asks again after the restart
// and is told an address where nothing listens. It then asks the relay of
// its last relay map, which answers with the control server's address.
TEST_F(HostDNS, TheRelayAnswersWhenTheDNSServerLies) {
  Build("10.77.0");
  if (IsSkipped()) return;
  StartDNS(Addr(1));
  Process& alpha = StartNode("alpha", 2, /*byName=*/true);
  StartNode("beta", 3, /*byName=*/false);
  ASSERT_TRUE(Lists(alpha, "beta", kPeerListLag)) << alpha.Describe();

  dnsmasq_->Terminate(5s);
  StartDNS(Addr(99));
  RestartControl();
  StartNode("gamma", 4, /*byName=*/false);
  EXPECT_TRUE(Lists(alpha, "gamma", 60s)) << "alpha never reached the restarted control server\n"
                                           << alpha.Describe();
  EXPECT_TRUE(dnsmasq_->WaitStderr(std::string("query[A] ") + kControlName, 1s)) << "the liar was never asked";
  EXPECT_NE(alpha.Stderr().find("bootstrapDNS("), std::string::npos) << "no bootstrap lookup in alpha's log";
}

}  // namespace
}  // namespace hostdns
