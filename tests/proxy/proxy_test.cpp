// Two LANs of namespaces: alpha's, where the only other host is the proxy,
// and the "internet" behind the proxy, where the control server (with its
// relay) and beta live. Alpha has no route to the internet, so whatever it
// reaches there, it reaches through the proxy: tinyproxy, started by the
// test in its own namespace and stopped by its PID.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/netns_pair.h"

namespace proxytest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

constexpr char kAlphaAddr[] = "10.9.0.2";
constexpr char kProxyInner[] = "10.9.0.1";
constexpr char kProxyOuter[] = "198.18.1.1";
constexpr char kControlAddr[] = "198.18.1.2";
constexpr char kBetaAddr[] = "198.18.1.3";
constexpr char kPassword[] = "s3cretpw";
constexpr char kEncodedCredentials[] = "amFuZTpzM2NyZXRwdw==";  // base64 of "jane:s3cretpw"

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ThroughAProxy : public NetnsPairTest {
 protected:
  void SetUp() override {
    Prepare(/*needsNft=*/false);
    if (IsSkipped()) return;
    if (FindTool("tinyproxy").empty()) GTEST_SKIP() << "needs tinyproxy (Debian's tinyproxy)";
    Netns& inner = net_->AddLan("inner");
    Netns& outer = net_->AddLan("outer");
    proxy_ = &net_->Add("proxy");
    control_ = &net_->Add("control");
    alpha_ = &net_->Add("alpha");
    beta_ = &net_->Add("beta");
    net_->Attach(*proxy_, inner, std::string(kProxyInner) + "/24", "", "inner");
    net_->Attach(*proxy_, outer, std::string(kProxyOuter) + "/24", "", "outer");
    net_->Attach(*control_, outer, std::string(kControlAddr) + "/24");
    net_->Attach(*beta_, outer, std::string(kBetaAddr) + "/24");
    net_->Attach(*alpha_, inner, std::string(kAlphaAddr) + "/24");
    ASSERT_TRUE(net_->ok()) << "could not build the LANs of namespaces " << net_->prefix() << "-*";
    // The layout itself: alpha reaches the proxy and nothing behind it.
    ASSERT_TRUE(alpha_->Exec(std::string("ip route get ") + kProxyInner));
    ASSERT_FALSE(alpha_->Exec(std::string("ip route get ") + kControlAddr));
    mesh_->StartControl(std::string(kControlAddr) + ":0", {}, {.netns = control_->name()});
    ASSERT_FALSE(mesh_->controlURL.empty());
  }

  // Starts tinyproxy on the proxy's inner address, port 8888, with
  // `extra` lines of configuration.
  void StartProxy(const std::string& extra) {
    const fs::path conf = dir_ / "tinyproxy.conf";
    log_ = dir_ / "tinyproxy.log";
    std::ofstream(conf) << "Port 8888\n"
                        << "Listen " << kProxyInner << "\n"
                        << "Timeout 600\n"
                        << "MaxClients 50\n"
                        << "LogLevel Connect\n"
                        << "LogFile \"" << log_.string() << "\"\n"
                        << "PidFile \"" << (dir_ / "tinyproxy.pid").string() << "\"\n"
                        << extra;
    proxyProc_ = &mesh_->Spawn("tinyproxy", "tinyproxy", {"-d", "-c", conf.string()}, {.netns = proxy_->name()});
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (ReadFile(log_).find("Reloading config file finished") == std::string::npos) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << proxyProc_->Describe() << ReadFile(log_);
      std::this_thread::sleep_for(50ms);
    }
  }

  // The control server's "host:port", as CONNECT names it.
  std::string ControlTarget() const { return mesh_->controlListen; }

  Netns *proxy_ = nullptr, *control_ = nullptr, *alpha_ = nullptr, *beta_ = nullptr;
  Process* proxyProc_ = nullptr;
  fs::path log_;
};

// The proxy wants the credentials of the proxy URL. Alpha registers, and
// beta's connection to it crosses alpha's relay connection, which can only
// be a tunnel through the proxy; the password shows nowhere in alpha's
// output.
TEST_F(ThroughAProxy, TheNodeRegistersAndReachesItsPeerThroughTheProxy) {
  StartProxy(std::string("BasicAuth jane ") + kPassword + "\n");
  const std::string proxy = std::string("http://jane:") + kPassword + "@" + kProxyInner + ":8888";
  StartPair(*alpha_, *beta_, {"HTTP_PROXY=" + proxy, "HTTPS_PROXY=" + proxy});
  ASSERT_FALSE(HasFailure());
  ExpectExchange("through the proxy");
  EXPECT_TRUE(alphaNode_->WaitStderr("zezehttp: CONNECT dial to " + ControlTarget() + ": 200", 5s))
      << "the relay connection did not go through the proxy";
  const std::string log = ReadFile(log_);
  EXPECT_NE(log.find("CONNECT " + ControlTarget() + " HTTP/1.1"), std::string::npos) << log;

  mesh_->Stop(*alphaNode_, SIGTERM);
  for (const std::string& said : {alphaNode_->Stdout(), alphaNode_->Stderr()}) {
    EXPECT_EQ(said.find(kPassword), std::string::npos);
    EXPECT_EQ(said.find(kEncodedCredentials), std::string::npos);
  }
}

// A proxy that allows CONNECT to port 443 only: the node says which proxy
// refused, and how.
TEST_F(ThroughAProxy, AProxyThatRefusesTheTunnelIsNamedWithItsAnswer) {
  StartProxy("ConnectPort 443\n");
  const std::string proxy = std::string("http://jane:") + kPassword + "@" + kProxyInner + ":8888";
  alphaNode_ = &mesh_->StartNode("alpha", "alpha", {}, true,
                                 {.env = {"HTTP_PROXY=" + proxy, "HTTPS_PROXY=" + proxy}, .netns = alpha_->name()});
  const std::string want = std::string("invalid response status from HTTP proxy http://") + kProxyInner +
                           ":8888 on CONNECT to " + ControlTarget() + ": 403 ";
  EXPECT_TRUE(alphaNode_->WaitStderr(want, 30s)) << alphaNode_->Describe();
  EXPECT_EQ(alphaNode_->Stderr().find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace proxytest
