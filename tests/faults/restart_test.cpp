// Processes that die at bad moments, on loopback: a node killed again and
// again while it starts and writes its state, a serving node killed during
// a transfer, and the control server with its relay, or a relay running on
// its own, killed during one.
// Nothing may come back wrong: the state file always reads, the identity
// stays, and a transfer either completes intact or ends early with no byte
// changed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "faults/loopback_pair.h"
#include "ipn/ipnlocal/machine_key.h"
#include "ipn/store/state_file.h"
#include "support/echo_stream.h"
#include "support/events.h"
#include "util/format.h"

namespace faults {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

// SIGKILL, and whether the process is gone within the time.
bool Kill(Process& p) {
  p.Signal(SIGKILL);
  p.Wait(10s);
  return !p.Running();
}

class Restarts : public LoopbackPairTest {
 protected:
  // The nodes held to the relay with a paced echo between them: `victim` is
  // killed mid-transfer and `restart` starts it again 2 s later. The stream
  // must resume and come back intact, and a new connection work.
  void ExpectRelayedEchoSurvivesARestart(Process& victim, const std::function<void()>& restart) {
    const ProcessOptions relayOnly{.env = {"LX_DEBUG_ALWAYS_USE_ZEZE=1"}};
    StartAlpha(relayOnly);
    StartBeta(relayOnly);
    ASSERT_FALSE(HasFailure());

    const int fd = Dial(port_, 60s);
    ASSERT_GE(fd, 0);
    EchoStream stream(fd, 1ull << 40, 2'000'000);
    ASSERT_TRUE(stream.WaitReceived(1'000'000, 30s));
    ASSERT_TRUE(Kill(victim));
    std::this_thread::sleep_for(2s);
    restart();
    const uint64_t atRestart = stream.received();
    EXPECT_TRUE(stream.WaitReceived(atRestart + 2'000'000, 90s)) << "the stream did not resume";
    ExpectIntact(stream.Finish(false));
    ExpectExchange("after the restart");
  }
};

util::Result<store::StateMap> ReadState(const fs::path& path) {
  auto content = store::ReadStateFile(path.string());
  if (!content) return content.error();
  return store::DecodeStateFile(*content);
}

TEST_F(Restarts, ANodeKilledAtRandomPointsOfItsStartKeepsItsStateAndIdentity) {
  mesh_->StartControl();
  const auto started = std::chrono::steady_clock::now();
  Process& first = mesh_->StartNode("alpha", "alpha", {}, false);
  const Event up = mesh_->WaitUp(first);
  const auto startUp = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_FALSE(HasFailure());
  mesh_->Stop(first, SIGTERM);
  const fs::path stateFile = dir_ / "alpha" / "lanternixd.state";
  const auto initial = ReadState(stateFile);
  ASSERT_TRUE(initial) << initial.error().Message();
  const ipn::StateKey machineKey{std::string(ipnlocal::kMachineKeyStateKey)};
  ASSERT_TRUE(initial->contains(machineKey));

  // The kills fall over the time a start takes (a first start, with its
  // registration, takes longer than the runs after it): before, during and
  // after the writes of the state and of the map cache.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  int killedAfterUp = 0;
  for (int run = 0; run < 200; run++) {
    Process& node = mesh_->StartNode("alpha", "alpha", {}, false);
    const auto at = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, static_cast<int>(startUp.count()))(random));
    std::this_thread::sleep_for(at);
    ASSERT_TRUE(Kill(node)) << "run " << run;
    if (node.WaitEvent("up", 0ms)) killedAfterUp++;
    const auto state = ReadState(stateFile);
    ASSERT_TRUE(state) << "killed after " << at.count() << " ms (run " << run << ", seed " << seed
                       << "): " << state.error().Message();
    ASSERT_EQ(state->at(machineKey), initial->at(machineKey)) << "run " << run << ", seed " << seed;
  }
  std::cout << killedAfterUp << " of 200 kills came after the node was up (a first start took " << startUp.count()
            << " ms)\n";

  Process& last = mesh_->StartNode("alpha", "alpha", {}, false);
  const Event again = mesh_->WaitUp(last);
  ASSERT_FALSE(HasFailure()) << "seed " << seed;
  EXPECT_EQ(Ips(again), Ips(up));
  EXPECT_EQ(Str(again, "dns"), Str(up, "dns"));
  mesh_->Stop(last, SIGTERM);
}

// The node at the far end dies mid-transfer: the connection ends (the new
// run of the node resets what it does not know), what came back before is
// the start of what was sent, and the next connection works.
TEST_F(Restarts, ServingNodeKilledDuringATransfer) {
  mesh_->StartControl();
  Process& alpha = StartAlpha();
  StartBeta();
  ASSERT_FALSE(HasFailure());

  const int fd = Dial(port_, 60s);
  ASSERT_GE(fd, 0);
  EchoStream stream(fd, 1ull << 40, 2'000'000);
  ASSERT_TRUE(stream.WaitReceived(1'000'000, 30s));
  ASSERT_TRUE(Kill(alpha));
  StartAlpha();
  ASSERT_FALSE(HasFailure());
  auto r = stream.Finish(false);
  EXPECT_FALSE(r.trailerOk) << "the echo server was killed: it cannot have counted every byte";
  EXPECT_LE(r.echoed, r.sent);
  EXPECT_EQ(r.echoedSha256, PatternSha256(r.echoed)) << "bytes changed on the way";
  ExpectExchange("after the restart");
}

// The control server, and with it the relay that both nodes are held to,
// is killed mid-transfer and started again.
TEST_F(Restarts, ControlServerAndRelayKilledDuringATransfer) {
  Process& control = mesh_->StartControl();
  ExpectRelayedEchoSurvivesARestart(control, [&] { mesh_->StartControl(); });
}

// A relay region of its own (`brimfolio-control relay`, the control
// server's relay switched off) is killed mid-transfer and started again on
// its address, with its state and so its certificate: the nodes, held to
// the relay, reconnect and the connection completes intact.
TEST_F(Restarts, SeparateRelayKilledDuringATransfer) {
  const fs::path secret = dir_ / "relay-secret";
  std::ofstream(secret) << "restart-test-relay-secret\n";
  const std::string controlListen = "127.0.0.1:" + std::to_string(FreePort());
  const std::string relayListen = "127.0.0.1:" + std::to_string(FreePort());
  auto startRelay = [&]() -> Process& {
    Process& relay = mesh_->Spawn("relay", BRIMFOLIO_CONTROL,
                                  {"relay", "--state-dir", (dir_ / "relay").string(), "--listen", relayListen,
                                   "--stun-listen", "off", "--control-url", "http://" + controlListen,
                                   "--secret-file", secret.string()});
    EXPECT_TRUE(relay.WaitEvent("ready", 20s)) << relay.Describe();
    return relay;
  };
  auto& firstRelay = startRelay();
  const auto ready = firstRelay.WaitEvent("ready", 0ms);
  ASSERT_TRUE(ready);
  const fs::path config = dir_ / "control.json";
  std::ofstream(config) << util::Sprintf(
      R"({"relay_secret": "restart-test-relay-secret", "own_relay": false,
          "relay_regions": [{"RegionID": 901, "RegionCode": "own", "RegionName": "Own",
            "Nodes": [{"Name": "901a", "HostName": "127.0.0.1", "IPv4": "127.0.0.1", "IPv6": "none",
                       "ZEZEPort": %d, "STUNPort": -1, "CertName": "%s"}]}]})",
      std::stoi(relayListen.substr(relayListen.rfind(':') + 1)), Str(*ready, "cert_name"));
  mesh_->StartControl(controlListen, {"--config", config.string()});
  ExpectRelayedEchoSurvivesARestart(firstRelay, [&] { startRelay(); });
  // The stream crossed the relay before and after: alpha's connection to it
  // broke with the kill and was made again.
  const std::string log = alpha_->Stderr();
  const auto first = log.find("zeze-901 connected");
  EXPECT_NE(first, std::string::npos) << "alpha never reached the relay";
  EXPECT_NE(log.find("zeze-901 connected", first + 1), std::string::npos) << "alpha never reconnected to the relay";
}

}  // namespace
}  // namespace faults
