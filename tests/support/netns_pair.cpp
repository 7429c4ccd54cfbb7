/*
 * Builds the namespace layouts used by the pair tests and drives a two-node test through them.
 * Prepare skips the test or makes its directory, Network and MeshProcesses. A layout is built next
 * and the control server is started, then StartPair starts an echo server and alpha in alpha's
 * namespace, and beta forwarding a local port to alpha. The helpers dial or exchange data through
 * that forward from inside beta's namespace, and TearDown takes everything down in a fixed order.
 */
#include "support/netns_pair.h"

#include <unistd.h>

#include "support/echo_stream.h"

namespace testsupport {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Layout: control and the wan side of both routers share the "wan" segment; each router's "lan"
// side is the gateway of its own segment, which holds alpha or beta. The routers get no default
// route, only IPv4 forwarding. The returned pointers point into net's deque and stay valid while
// net lives.
TwoHomes BuildTwoHomes(Network& net, const std::string& controlAddr, const std::string& routerAWan,
                       const std::string& routerBWan) {
  TwoHomes h;
  Netns& wan = net.AddLan("wan");
  Netns& lanA = net.AddLan("lana");
  Netns& lanB = net.AddLan("lanb");
  h.control = &net.Add("control");
  h.routerA = &net.Add("routera");
  h.routerB = &net.Add("routerb");
  h.alpha = &net.Add("alpha");
  h.beta = &net.Add("beta");
  net.Attach(*h.control, wan, controlAddr + "/24");
  net.Attach(*h.routerA, wan, routerAWan + "/24", "", "wan");
  net.Attach(*h.routerB, wan, routerBWan + "/24", "", "wan");
  net.Attach(*h.routerA, lanA, "192.168.1.1/24", "", "lan");
  net.Attach(*h.routerB, lanB, "192.168.2.1/24", "", "lan");
  net.Attach(*h.alpha, lanA, "192.168.1.2/24", "192.168.1.1");
  net.Attach(*h.beta, lanB, "192.168.2.2/24", "192.168.2.1");
  EXPECT_TRUE(net.ok()) << "could not build the networks " << net.prefix() << "-*";
  for (const Netns* r : {h.routerA, h.routerB}) {
    EXPECT_TRUE(r->Exec("sysctl -q -w net.ipv4.ip_forward=1")) << r->name();
  }
  return h;
}

// All three namespaces share one segment and have no gateway, so they reach each other directly.
OneLan BuildOneLan(Network& net) {
  OneLan l;
  Netns& lan = net.AddLan("lan");
  l.control = &net.Add("control");
  l.alpha = &net.Add("alpha");
  l.beta = &net.Add("beta");
  net.Attach(*l.control, lan, std::string(kLanControlAddr) + "/24");
  net.Attach(*l.alpha, lan, std::string(kLanAlphaAddr) + "/24");
  net.Attach(*l.beta, lan, std::string(kLanBetaAddr) + "/24");
  EXPECT_TRUE(net.ok()) << "could not build the LAN of namespaces " << net.prefix() << "-*";
  return l;
}

// GTEST_SKIP returns only from this function, so callers must check IsSkipped afterwards, as
// PrepareOneLan does. The directory name holds the suite, the test and the process ID, and it is
// emptied first so files from an earlier run with the same ID do not mix in.
void NetnsPairTest::Prepare(bool needsNft) {
  if (auto why = NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (needsNft && FindTool("nft").empty()) GTEST_SKIP() << "needs nft (nftables)";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  dir_ = fs::path(::testing::TempDir()) /
         ("brimfolio-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + std::to_string(getpid()));
  fs::remove_all(dir_);
  fs::create_directories(dir_);
  net_ = std::make_unique<Network>();
  mesh_ = std::make_unique<MeshProcesses>(dir_, BRIMFOLIO_NET, BRIMFOLIO_CONTROL);
}

// Output lines are checked while the processes still exist. The echo server and the processes go
// before the namespaces, and the directory is kept when the test failed.
void NetnsPairTest::TearDown() {
  if (mesh_) mesh_->ExpectOnlyEventLines();
  mesh_.reset();  // the processes go before their namespaces
  echo_.reset();
  net_.reset();
  if (!HasFailure() && !dir_.empty()) fs::remove_all(dir_);
}

// Returns an empty OneLan when the test is skipped or the network could not be built; callers must
// not use its null pointers. Port 0 lets control pick a free port on the LAN address.
OneLan NetnsPairTest::PrepareOneLan(bool needsNft) {
  Prepare(needsNft);
  if (IsSkipped()) return {};
  const OneLan lan = BuildOneLan(*net_);
  if (!net_->ok()) return {};
  mesh_->StartControl(std::string(kLanControlAddr) + ":0", {}, {.netns = lan.control->name()});
  EXPECT_FALSE(mesh_->controlURL.empty());
  return lan;
}

void NetnsPairTest::StartPair(const Netns& alphaNs, const Netns& betaNs, const std::vector<std::string>& alphaEnv) {
  alphaNs_ = &alphaNs;
  betaNs_ = &betaNs;
  // The echo server is made inside the Run call, so its sockets belong to alpha's namespace.
  alphaNs.Run([&] { echo_ = std::make_unique<EchoServer>(); });
  ASSERT_TRUE(echo_);
  std::vector<std::string> alphaAll = nodeEnv_;
  alphaAll.insert(alphaAll.end(), alphaEnv.begin(), alphaEnv.end());
  alphaNode_ = &mesh_->StartNode("alpha", "alpha", {"--serve", "8080=" + echo_->target()}, true,
                                 {.env = alphaAll, .netns = alphaNs.name()});
  // Alpha registers before beta starts, so that beta's first map holds it
  // and beta's rule can find it by name as soon as beta is up.
  mesh_->WaitUp(*alphaNode_);
  betaNode_ = &mesh_->StartNode("beta", "beta",
                                {"--connect", "127.0.0.1:" + std::to_string(kForwardPort) + "=alpha:8080"}, true,
                                {.env = nodeEnv_, .netns = betaNs.name()});
  mesh_->WaitUp(*betaNode_);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(betaNode_->WaitEvent("forwarding", 5s));
}

int NetnsPairTest::DialForward() {
  int fd = -1;
  betaNs_->Run([&] { fd = Dial(kForwardPort, 90s); });
  return fd;
}

void NetnsPairTest::ExpectExchange(const std::string& message) {
  std::optional<std::string> reply;
  betaNs_->Run([&] { reply = Exchange(kForwardPort, message, 60s); });
  EXPECT_EQ(reply, std::optional<std::string>(Echoed(message)));
}

void NetnsPairTest::ExpectEchoBulk(uint64_t bytes) {
  const int fd = DialForward();
  ASSERT_GE(fd, 0);
  EchoStream stream(fd, bytes);
  auto r = stream.Finish(true);
  EXPECT_EQ(r.sent, bytes);
  ExpectIntact(r);
}

// Reads from the table "lab". A missing counter fails the test and yields zeros.
Netns::Counter NetnsPairTest::Count(const Netns& ns, const std::string& counter) {
  auto c = ns.ReadCounter("lab", counter);
  EXPECT_TRUE(c) << counter << " in " << ns.name();
  return c ? *c : Netns::Counter{};
}

}  // namespace testsupport
