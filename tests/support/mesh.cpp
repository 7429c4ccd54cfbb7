/*
 * Starts and keeps the processes of one test. The control server starts first, and each node is
 * then given the controlURL that the control server reported in its ready event. Spawn owns every
 * Process and also records, as nodes, those that run netBinary, so that only nodes are checked for
 * stray output lines. Each Process writes its standard error to a file named after it in the
 * test's directory.
 */
#include "support/mesh.h"

#include <iostream>

#include <gtest/gtest.h>

namespace testsupport {

using namespace std::chrono_literals;

MeshProcesses::MeshProcesses(std::filesystem::path dir, std::string netBinary, std::string controlBinary)
    : netBinary(std::move(netBinary)), dir_(std::move(dir)), controlBinary_(std::move(controlBinary)) {}

// The descriptions are printed here, before procs_ and the Process objects it owns are destroyed.
MeshProcesses::~MeshProcesses() {
  if (::testing::Test::HasFailure()) {
    for (auto& p : procs_) std::cerr << p->Describe();
  }
}

// A node is counted by the value netBinary had when it started, so switching netBinary later does
// not change which processes are nodes. The returned reference stays valid while this object
// lives, because each Process sits on the heap.
Process& MeshProcesses::Spawn(const std::string& name, const std::string& binary,
                              const std::vector<std::string>& args, const ProcessOptions& options) {
  procs_.push_back(std::make_unique<Process>(name, binary, args, (dir_ / (name + ".stderr")).string(), options));
  if (binary == netBinary) nodes_.push_back(procs_.back().get());
  return *procs_.back();
}

Process& MeshProcesses::StartControl(const std::string& listen, const std::vector<std::string>& extra,
                                     const ProcessOptions& options) {
  std::vector<std::string> args{"--state-dir", (dir_ / "control").string(), "--authkey", kMeshAuthKey};
  if (!listen.empty()) args.insert(args.end(), {"--listen", listen});
  args.insert(args.end(), extra.begin(), extra.end());
  auto& p = Spawn("control", controlBinary_, args, options);
  // If ready does not arrive within 20 s, the test fails and controlURL keeps the value it had
  // before, which is empty on a first run.
  auto ready = p.WaitFor([](const Event& e) { return Str(e, "event") == "ready"; }, 20s);
  EXPECT_TRUE(ready) << p.Describe();
  if (ready) {
    controlURL = Str(*ready, "control_url");
    controlListen = Str(*ready, "listen");
  }
  return p;
}

Process& MeshProcesses::StartNode(const std::string& stateName, const std::string& hostname,
                                  const std::vector<std::string>& rules, bool verbose, const ProcessOptions& options) {
  // The node gets the current controlURL and authKey, so StartControl must have succeeded first.
  std::vector<std::string> args{"--control-url", controlURL, "--state-dir", (dir_ / stateName).string(),
                                "--authkey", authKey, "--hostname", hostname};
  if (verbose) args.push_back("--verbose");
  args.insert(args.end(), rules.begin(), rules.end());
  ProcessOptions withEnv = options;
  // No proxy of the host's carries the test's traffic; a test's own settings
  // come after these and win.
  withEnv.env.insert(withEnv.env.begin(), {"LX_NO_LOGS_NO_SUPPORT=1", "BRIMFOLIO_AUTHKEY", "HTTPS_PROXY", "https_proxy",
                                           "HTTP_PROXY", "http_proxy"});
  // The host's gateway is not the test's: no port mapping asked of it.
  if (options.netns.empty()) withEnv.env.insert(withEnv.env.begin(), "LX_DISABLE_PORTMAPPER=1");
  // Entries are put at the front of env, so the caller's own options.env entries come after them.
  return Spawn(stateName, netBinary, args, withEnv);
}

Outcome MeshProcesses::RunAdmin(std::vector<std::string> args, const ProcessOptions& options) {
  args.insert(args.begin(), {"admin", "--state-dir", (dir_ / "control").string()});
  return RunToEnd(controlBinary_, args, options, std::chrono::seconds(60));
}

// Waiting for "error" as well ends the wait as soon as the node fails, instead of after the full
// 90 s. When neither event comes, an empty Event is returned.
Event MeshProcesses::WaitUp(Process& node) {
  auto e = node.WaitFor([](const Event& e) { return Str(e, "event") == "up" || Str(e, "event") == "error"; }, 90s);
  EXPECT_TRUE(e && Str(*e, "event") == "up") << node.name() << " did not come up";
  return e ? *e : Event{};
}

// Both limits apply separately: up to `limit` for "stopping", then up to `limit` again for the
// exit.
void MeshProcesses::Stop(Process& node, int sig, std::chrono::seconds limit) {
  node.Signal(sig);
  EXPECT_TRUE(node.WaitEvent("stopping", limit)) << node.name();
  EXPECT_EQ(node.Wait(limit), std::optional<int>(0)) << node.name();
}

void MeshProcesses::ExpectOnlyEventLines() {
  for (Process* p : nodes_) EXPECT_EQ(p->MalformedLines(), std::vector<std::string>{}) << p->name();
}

bool WaitPeerDirect(Process& node, const std::string& peerDNS, bool direct, std::chrono::milliseconds timeout,
                    size_t from, size_t* at) {
  return node
      .WaitFor(
          [&](const Event& e) {
            if (Str(e, "event") != "peers") return false;
            auto peer = PeerByDNS(e, peerDNS);
            // A peer with no "direct" field, or with one that is not a bool, never matches.
            return IsOnline(peer) && peer->contains("direct") && peer->at("direct").is_bool() &&
                   peer->at("direct").as_bool() == direct;
          },
          timeout, from, at)
      .has_value();
}

}  // namespace testsupport
