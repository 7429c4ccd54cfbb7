// Network namespaces that a test makes itself and joins only to each other,
// never to the host's own, so nothing a test sends leaves them. Each is
// removed by name when its Network goes, and names that a test process which
// is gone left behind are removed when the next Network is made.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// Why namespaces cannot be made here ("" when they can): not root, no `ip`,
// or the kernel refuses.
std::string NetnsUnavailable();

// One named network namespace, its loopback up.
class Netns {
 public:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  const std::string& name() const { return name_; }

  // Runs a shell command inside; its output (standard output and error), or
  // nullopt when it fails (and then *failure, if given, gets that output).
  std::optional<std::string> Exec(const std::string& command, std::string* failure = nullptr) const;
  // Runs `fn` on a thread that has joined the namespace: sockets it makes
  // belong to the namespace and keep to it on any thread.
  bool Run(const std::function<void()>& fn) const;
  // Applies an nftables script (`nft -f` syntax) inside: "" when applied,
  // else what nft said.
  [[nodiscard]] std::string Nft(const std::string& script) const;

  struct Counter {
    uint64_t packets = 0, bytes = 0;
  };
  // A named nftables counter of the inet table `table`.
  std::optional<Counter> ReadCounter(const std::string& table, const std::string& counter) const;

 private:
  std::string name_;
};

// The namespaces of one test, named PREFIX-NAME where PREFIX holds this
// process's ID.
class Network {
 public:
  Network();
  // Removes every namespace it made, by name.
  ~Network();
  Network(const Network&) = delete;
  Network& operator=(const Network&) = delete;

  // Whether everything asked of it so far went through.
  bool ok() const { return ok_; }
  const std::string& prefix() const { return prefix_; }

  // A new namespace with only its loopback.
  Netns& Add(const std::string& name);
  // A namespace holding a bridge "br0": an Ethernet segment that namespaces
  // join with Attach.
  Netns& AddLan(const std::string& name);
  // Joins `host` to the bridge of `lan` by a veth pair: `ifname` in `host`
  // with address `cidr` (like "198.18.0.2/24"), the other end enslaved to
  // the bridge. `gateway` ("" for none) becomes the default route. A router
  // joins two LANs under two interface names.
  bool Attach(const Netns& host, const Netns& lan, const std::string& cidr, const std::string& gateway = "",
              const std::string& ifname = "eth0");

 private:
  bool Step(const std::string& command);

  std::string prefix_;
  std::deque<Netns> spaces_;
  int ports_ = 0;  // bridge ports made so far, for their names
  bool ok_ = true;
};

// Removes namespaces named PREFIX-... by test processes that no longer run.
void SweepLeftoverNetns();

}  // namespace testsupport
