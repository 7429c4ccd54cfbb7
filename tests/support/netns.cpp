/*
 * Makes and removes network namespaces through the `ip` tool and Shell; every name starts with the
 * prefix and this process's ID. Network::Step chains commands: after the first failure ok_ stays
 * false and no later command runs, so a builder can check ok() once at the end. Netns runs
 * commands inside a namespace with `ip netns exec`, or runs a function on a thread that has joined
 * it with setns. Each new Network first removes namespaces left behind by test processes that no
 * longer run.
 */
#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/process.h"
#include "util/json.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Every name starts "brt<pid>-", so a sweep can tell whose it is.
constexpr char kNamePrefix[] = "brt";

// Wraps the text in single quotes for sh and turns each quote into '\'' (close, escaped quote,
// reopen): a'b becomes 'a'\''b'.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string NetnsUnavailable() {
  if (geteuid() != 0) return "needs root for network namespaces";
  if (FindTool("ip").empty()) return "needs ip (iproute2)";
  // The probe's name holds this process's ID, so parallel test processes do not collide, and a
  // leftover probe is swept like any other name.
  const std::string probe = std::string(kNamePrefix) + std::to_string(getpid()) + "-probe";
  if (!Shell("ip netns add " + probe + " 2>&1")) return "network namespaces are not available here";
  Shell("ip netns del " + probe + " 2>&1");
  return "";
}

std::optional<std::string> Netns::Exec(const std::string& command, std::string* failure) const {
  // The 2>&1 sits inside the quoted command, so the inner sh joins the error output of the whole
  // command, including every part of a && chain.
  return Shell("ip netns exec " + name_ + " sh -c " + Quoted(command + " 2>&1"), failure);
}

// setns changes only the calling thread, so a throwaway thread joins the namespace and the
// caller's thread keeps its own. The thread is joined before returning, which keeps the captured
// references valid. When opening or joining fails, fn is not run and the result is false.
bool Netns::Run(const std::function<void()>& fn) const {
  bool joined = false;
  std::thread([&] {
    int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
    joined = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) close(fd);
    if (joined) fn();
  }).join();
  return joined;
}

std::string Netns::Nft(const std::string& script) const {
  char path[] = "/tmp/brimfolio-nft-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "cannot write a temporary file";
  close(fd);
  std::ofstream(path) << script << "\n";
  std::string failure;
  // The temporary file is removed whether nft succeeds or not.
  const bool ok = Exec("nft -f " + std::string(path), &failure).has_value();
  fs::remove(path);
  return ok ? "" : "nft: " + failure;
}

std::optional<Netns::Counter> Netns::ReadCounter(const std::string& table, const std::string& counter) const {
  auto text = Exec("nft -j list counter inet " + table + " " + counter);
  if (!text) return std::nullopt;
  auto json = util::json::Parse(*text);
  if (!json || !json->is_object()) return std::nullopt;
  const auto* list = json->as_object().if_contains("nftables");
  if (!list || !list->is_array()) return std::nullopt;
  // Only the first item that holds a "counter" object decides the result: if its packets or bytes
  // are not integers, the answer is nullopt and no later item is looked at.
  for (const auto& item : list->as_array()) {
    const auto* c = item.is_object() ? item.as_object().if_contains("counter") : nullptr;
    if (!c || !c->is_object()) continue;
    const auto* packets = c->as_object().if_contains("packets");
    const auto* bytes = c->as_object().if_contains("bytes");
    if (!packets || !bytes || !packets->is_int64() || !bytes->is_int64()) return std::nullopt;
    return Counter{static_cast<uint64_t>(packets->as_int64()), static_cast<uint64_t>(bytes->as_int64())};
  }
  return std::nullopt;
}

void SweepLeftoverNetns() {
  const std::regex ours(std::string("^") + kNamePrefix + "([0-9]+)-");
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/var/run/netns", ec)) {
    const std::string name = entry.path().filename().string();
    std::smatch m;
    if (!std::regex_search(name, m, ours)) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(m[1]));
    // kill with signal 0 only checks that the process exists. A live process, or any error other
    // than ESRCH, such as EPERM for a process that belongs to someone else, keeps the namespace.
    // If the directory is missing, ec is set and the loop does nothing.
    if (owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) continue;
    Shell("ip netns del " + name + " 2>&1");
  }
}

Network::Network() : prefix_(std::string(kNamePrefix) + std::to_string(getpid())) { SweepLeftoverNetns(); }

Network::~Network() {
  // Errors are ignored here, so one missing namespace does not stop the others from being removed.
  for (const auto& ns : spaces_) Shell("ip netns del " + ns.name() + " 2>&1");
}

bool Network::Step(const std::string& command) {
  if (ok_ && !Shell(command + " 2>&1")) ok_ = false;
  return ok_;
}

// spaces_ is a deque, so references returned earlier stay valid as more namespaces are added.
Netns& Network::Add(const std::string& name) {
  const std::string full = prefix_ + "-" + name;
  // A name this process left (a test before this one that crashed halfway)
  // is taken back.
  Shell("ip netns del " + full + " 2>&1");
  // On failure a nameless Netns is stored, and the loopback step below is then skipped because ok_
  // is already false.
  if (Step("ip netns add " + full)) spaces_.emplace_back(full);
  else spaces_.emplace_back("");  // so the caller holds something; ok() is false
  Step("ip -n " + full + " link set lo up");
  return spaces_.back();
}

Netns& Network::AddLan(const std::string& name) {
  Netns& lan = Add(name);
  Step("ip -n " + lan.name() + " link add br0 type bridge");
  Step("ip -n " + lan.name() + " link set br0 up");
  return lan;
}

bool Network::Attach(const Netns& host, const Netns& lan, const std::string& cidr, const std::string& gateway,
                     const std::string& ifname) {
  // The counter covers every LAN, so the bridge ends get distinct names; for example, the third
  // Attach makes port3.
  const std::string port = "port" + std::to_string(++ports_);
  Step("ip -n " + host.name() + " link add " + ifname + " type veth peer name " + port + " netns " + lan.name());
  Step("ip -n " + lan.name() + " link set " + port + " master br0");
  Step("ip -n " + lan.name() + " link set " + port + " up");
  Step("ip -n " + host.name() + " addr add " + cidr + " dev " + ifname);
  Step("ip -n " + host.name() + " link set " + ifname + " up");
  if (!gateway.empty()) Step("ip -n " + host.name() + " route add default via " + gateway);
  return ok_;
}

}  // namespace testsupport
