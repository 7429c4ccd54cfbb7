// The processes of one multi-process test: a brimfolio-control and
// brimfolio-net nodes, each with its state under the test's directory, all
// described when the test fails and killed when it ends.
#pragma once

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace testsupport {

// The reusable key the control server is started with.
inline constexpr char kMeshAuthKey[] = "test-reusable-key";

class MeshProcesses {
 public:
  MeshProcesses(std::filesystem::path dir, std::string netBinary, std::string controlBinary);
  // Describes every process when the test failed, then kills them.
  ~MeshProcesses();

  const std::filesystem::path& dir() const { return dir_; }

  Process& Spawn(const std::string& name, const std::string& binary, const std::vector<std::string>& args,
                 const ProcessOptions& options = {});

  // Starts the control server (on the address of its last run, or a free
  // port of 127.0.0.1, unless given one), waits for its ready line and takes
  // the URL and address from it.
  Process& StartControl(const std::string& listen = "", const std::vector<std::string>& extra = {},
                        const ProcessOptions& options = {});

  // Starts a node with the state directory dir()/stateName, the control URL
  // and the key below, and `rules` (--serve and --connect flags). The
  // environment keeps it from uploading logs, from a key of the test's and
  // from the host's proxy settings.
  Process& StartNode(const std::string& stateName, const std::string& hostname, const std::vector<std::string>& rules,
                     bool verbose = true, const ProcessOptions& options = {});

  // Waits for "up"; fails the test when the node reports an error instead.
  Event WaitUp(Process& node);
  // Asks a node to stop with `sig`: it must say "stopping" and exit 0.
  void Stop(Process& node, int sig, std::chrono::seconds limit = std::chrono::seconds(20));
  // Every line a node wrote on standard output is an event line.
  void ExpectOnlyEventLines();
  // Runs `brimfolio-control admin` for the control server's state directory
  // (in the control server's namespace, when it has one).
  Outcome RunAdmin(std::vector<std::string> args, const ProcessOptions& options = {});

  std::string controlURL, controlListen;
  std::string netBinary;  // what StartNode runs; tests may switch it between nodes
  std::string authKey = kMeshAuthKey;  // the key new nodes are started with

 private:
  std::filesystem::path dir_;
  std::string controlBinary_;
  std::deque<std::unique_ptr<Process>> procs_;
  std::vector<Process*> nodes_;
};

// Waits for a "peers" event at index `from` or later in which `node` lists
// `peerDNS` online with "direct" equal to `direct`; sets *at to its index.
bool WaitPeerDirect(Process& node, const std::string& peerDNS, bool direct, std::chrono::milliseconds timeout,
                    size_t from = 0, size_t* at = nullptr);

}  // namespace testsupport
