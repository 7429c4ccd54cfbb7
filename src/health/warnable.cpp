/*
 * Keeps the process-wide registry of warning kinds and defines the kinds the tracker reports.
 * Register stores each kind in a static deque under a mutex and returns a pointer into it, and
 * every warnables constant is registered this way during static initialization. Text builds a
 * kind's text function from a printf-style format and up to two argument keys, which it looks up
 * in the warning's Args at display time.
 */
#include "health/warnable.h"

#include <deque>
#include <mutex>

#include "util/format.h"

namespace health {

using namespace std::chrono_literals;

// Values outside the three enumerators fall through to "unknown".
std::string ToString(Severity s) {
  switch (s) {
    case Severity::Low: return "low";
    case Severity::Medium: return "medium";
    case Severity::High: return "high";
  }
  return "unknown";
}

const Warnable* Register(Warnable w) {
  // A deque never moves what it holds, so the pointers handed out stay valid.
  static std::mutex mu;
  static std::deque<Warnable> registered;
  std::lock_guard lock(mu);
  // No check on Code is made, so registering the same code twice stores two separate entries.
  registered.push_back(std::move(w));
  return &registered.back();
}

namespace {

// A key missing from the arguments gives an empty string, so the text still formats.
std::string Arg(const Args& args, const std::string& key) {
  auto it = args.find(key);
  return it == args.end() ? std::string() : it->second;
}

// A kind whose text names the arguments it uses, in order.
std::function<std::string(const Args&)> Text(std::string format, std::vector<std::string> keys = {}) {
  return [format = std::move(format), keys = std::move(keys)](const Args& args) {
    // The number of keys picks the Sprintf arity. Only the first two keys are read, so a kind with
    // more keys formats with two.
    switch (keys.size()) {
      case 0: return format;
      // For NotRunning with {"state": "Starting"}, this gives "The node wants to run but is in
      // state Starting.", the text the tracker test expects.
      case 1: return util::Sprintf(format, Arg(args, keys[0]));
      default: return util::Sprintf(format, Arg(args, keys[0]), Arg(args, keys[1]));
    }
  };
}

}  // namespace

namespace warnables {

// Fields in order: code, title, severity, text function, time before it is shown (5s here) and
// whether it affects connectivity.
const Warnable* const NotRunning = Register({
    "not-running", "Not running", Severity::Medium,
    Text("The node wants to run but is in state %s.", {"state"}), 5s, true});
const Warnable* const NetworkDown = Register({
    "network-status", "Network down", Severity::Medium,
    Text("The network is down: no network interface is up."), 0s, true});
// The 10s delay means a node must be in Running and out of the map poll for 10s before this
// appears.
const Warnable* const NotInMapPoll = Register({
    "not-in-map-poll", "Coordination server unreachable", Severity::Medium,
    Text("Unable to reach the coordination server; the mesh may be out of date."), 10s, true});
const Warnable* const NoZEZEHome = Register({
    "no-zeze-home", "No home relay server", Severity::Medium,
    Text("Could not connect to any relay server."), 10s, true});
const Warnable* const NoZEZEConnection = Register({
    "no-zeze-connection", "Home relay server unreachable", Severity::Medium,
    Text("Could not connect to the home relay server %s.", {"region"}), 10s, true});
// Two keys fill the placeholders in order. For example, region "Frankfurt" and problem
// "overloaded" give "The home relay server Frankfurt reports a problem: overloaded".
const Warnable* const ZEZERegionError = Register({
    "zeze-region-error", "Home relay server problem", Severity::Medium,
    Text("The home relay server %s reports a problem: %s", {"region", "problem"}), 0s, false});
const Warnable* const Login = Register({
    "login-state", "Login error", Severity::Medium, Text("Unable to log in: %s", {"error"}), 0s, true});
const Warnable* const LocalLogConfig = Register({
    "local-log-config-error", "Log configuration error", Severity::Low,
    Text("The local log configuration has an error: %s", {"error"}), 0s, false});
const Warnable* const TLSConnectionFailed = Register({
    "tls-connection-failed", "Connection not secure", Severity::High,
    Text("Secure connections failed: %s", {"servers"}), 0s, false});
const Warnable* const NetworkEquipmentBlocking = Register({
    "network-equipment-blocking", "Network equipment blocking traffic", Severity::High,
    Text("Network equipment from %q may be blocking Lanternix traffic on this network. Connect to another network, "
         "or contact your network administrator for assistance.",
         {"manufacturer"}),
    0s, true});
// The text is the "errors" argument alone, so its wording comes entirely from whoever raises it.
const Warnable* const SubsystemError = Register({
    "subsystem-error", "Component error", Severity::Medium, Text("%s", {"errors"}), 0s, false});
const Warnable* const ReceiveFuncStalled = Register({
    "magicsock-receive-func-error", "Packet receiving stalled", Severity::High,
    Text("Packet receiving has stalled: %s", {"names"}), 0s, true});
const Warnable* const UDP4Unbound = Register({
    "udp4-unbound", "IPv4 socket unbound", Severity::Medium,
    Text("The IPv4 UDP socket could not be bound; direct IPv4 paths to peers are unavailable."), 0s, false});
const Warnable* const UpdateAvailable = Register({
    "update-available", "Update available", Severity::Low,
    Text("A new version, %s, is available.", {"version"}), 0s, false});
const Warnable* const SecurityUpdateAvailable = Register({
    "security-update-available", "Security update available", Severity::High,
    Text("An urgent security update, version %s, is available.", {"version"}), 0s, false});

}  // namespace warnables

}  // namespace health
