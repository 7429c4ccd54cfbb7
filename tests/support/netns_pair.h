// A fixture for tests of two nodes on networks of namespaces: the test
// builds the networks and starts the control server, then StartPair starts
// "alpha", serving an echo server as its port 8080, and "beta", forwarding
// its loopback port kForwardPort there, each in a namespace of the test's.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/mesh.h"
#include "support/netns.h"
#include "support/tcp.h"

namespace testsupport {

// Two home networks on a shared "internet" (a LAN namespace "wan"): the
// control server's namespace at `controlAddr`, and two routers, each with a
// "wan" side at its address there and a "lan" side (192.168.1.1/24 and
// 192.168.2.1/24) to a home LAN holding one node (alpha at 192.168.1.2,
// beta at 192.168.2.2, each routed through its router). The routers forward;
// their firewall and NAT are the test's.
struct TwoHomes {
  Netns *control = nullptr, *routerA = nullptr, *routerB = nullptr, *alpha = nullptr, *beta = nullptr;
};
// Fails the test (and `net` is not ok) when something could not be made.
TwoHomes BuildTwoHomes(Network& net, const std::string& controlAddr, const std::string& routerAWan,
                       const std::string& routerBWan);

// One LAN ("lan") holding the control server's namespace at kLanControlAddr
// and the nodes' at the next two addresses.
inline constexpr char kLanControlAddr[] = "198.18.0.1";
inline constexpr char kLanAlphaAddr[] = "198.18.0.2";
inline constexpr char kLanBetaAddr[] = "198.18.0.3";
struct OneLan {
  Netns *control = nullptr, *alpha = nullptr, *beta = nullptr;
};
// Fails the test (and `net` is not ok) when something could not be made.
OneLan BuildOneLan(Network& net);

class NetnsPairTest : public ::testing::Test {
 protected:
  static constexpr int kForwardPort = 9000;
  static constexpr char kAlphaDNS[] = "alpha.brimfolio.internal";
  static constexpr char kBetaDNS[] = "beta.brimfolio.internal";
  // Nodes list their peers every 10 s: a change shows within that and a margin.
  static constexpr std::chrono::seconds kPeerListLag{15};

  // Skips without namespaces (and, with `needsNft`, without nftables);
  // else makes the test's directory, an empty Network and the processes.
  void Prepare(bool needsNft);
  // Prepare, then BuildOneLan with the control server started in its
  // namespace there.
  OneLan PrepareOneLan(bool needsNft);
  void TearDown() override;

  // Starts the nodes, waits until both are up and beta's rule listens;
  // `alphaEnv` adds to alpha's environment.
  void StartPair(const Netns& alphaNs, const Netns& betaNs, const std::vector<std::string>& alphaEnv = {});
  // A connection from beta's namespace to its rule; -1 on failure.
  int DialForward();
  // A short exchange through the forward, checked.
  void ExpectExchange(const std::string& message);
  // An echo of `bytes` through the forward, checked end to end.
  void ExpectEchoBulk(uint64_t bytes);
  // A counter of the inet table "lab" in `ns`; zero (and a failure) when
  // it cannot be read.
  Netns::Counter Count(const Netns& ns, const std::string& counter);

  std::filesystem::path dir_;
  std::unique_ptr<Network> net_;
  std::unique_ptr<MeshProcesses> mesh_;
  std::unique_ptr<EchoServer> echo_;
  const Netns *alphaNs_ = nullptr, *betaNs_ = nullptr;
  Process *alphaNode_ = nullptr, *betaNode_ = nullptr;
  // Added to both nodes' environment by StartPair.
  std::vector<std::string> nodeEnv_;
};

}  // namespace testsupport
