// The node's health tracker: components record what they know about the
// node's condition; the tracker derives warnings for the user from it,
// publishes every change of them on the event bus, and answers the few facts
// the data path reads back.
//
// A Tracker is a cheap handle. The default-constructed one is absent: it
// accepts every call and answers false, zero or nothing. All operations are
// safe from any thread; the receive-function statistics are updated without
// the tracker's lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "health/warnable.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/time.h"

namespace eventbus {
class Bus;
}

namespace health {

// Published on the bus whenever a shown warning or the control server's
// messages change.
struct Change {
  bool ControlHealthChanged = false;
  bool WarnableChanged = false;
  const health::Warnable* Warnable = nullptr;
  // The warning's new state; empty when it became healthy.
  std::optional<health::UnhealthyState> UnhealthyState;
};

// A message the control server wants shown to the user.
struct ControlMessage {
  std::string Title;
  std::string Text;
  std::string Severity;
  bool ImpactsConnectivity = false;
  friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

// A newer client version offered by the control server.
struct LatestVersion {
  std::string Version;
  bool UrgentSecurityUpdate = false;
};

// Everything shown to the user now, keyed by warning code.
struct State {
  std::map<std::string, UnhealthyState> Warnings;
};

// Calls into one of the socket's receive functions, counted on every packet.
// Enter when the function starts serving (a read is armed or a batch is being
// handled) and Exit when it stops; a function neither called nor inside a
// call between two self-checks is reported as stalled.
class ReceiveFuncStats {
 public:
  explicit ReceiveFuncStats(std::string name) : name_(std::move(name)) {}
  void Enter() {
    calls_.fetch_add(1, std::memory_order_relaxed);
    inCall_.store(true, std::memory_order_relaxed);
  }
  void Exit() { inCall_.store(false, std::memory_order_relaxed); }
  const std::string& Name() const { return name_; }
  uint64_t Calls() const { return calls_.load(std::memory_order_relaxed); }
  bool InCall() const { return inCall_.load(std::memory_order_relaxed); }

 private:
  std::string name_;
  std::atomic<uint64_t> calls_{0};
  std::atomic<bool> inCall_{false};
};

class Tracker {
 public:
  static constexpr int kReceiveIPv4 = 0, kReceiveIPv6 = 1, kReceiveZEZE = 2;
  static constexpr std::chrono::seconds kSelfCheckInterval{60};
  static constexpr std::chrono::seconds kRecentNoiseDial{120};

  struct Options {
    util::Logf Logf;
    // The wall clock; util::Time::Now when empty.
    std::function<util::Time()> Now;
  };

  Tracker() = default;  // absent
  // A tracker publishing on `bus` (which must exist), with its self-check
  // timer running on the bus's loop.
  static Tracker New(const std::shared_ptr<eventbus::Bus>& bus, Options options = {});
  explicit operator bool() const { return impl_ != nullptr; }
  // Stops the timers and leaves the bus.
  void Close() const;

  // Control facts.
  void SetOutOfPollNetMap() const;
  void GotStreamedMapResponse() const;
  void NoteMapRequestHeard() const;
  void SetControlHealth(std::map<std::string, ControlMessage> messages) const;

  // Relay facts.
  void SetMagicSockZEZEHome(int region, bool homeless) const;
  void SetZEZERegionConnectedState(int region, bool connected) const;
  void SetZEZERegionHealth(int region, std::string problem) const;
  void NoteZEZERegionReceivedFrame(int region) const;
  // The relay map, as its regions' names.
  void SetZEZEMap(std::map<int, std::string> regionNames) const;

  // Node facts.
  void SetIPNState(std::string state, bool wantRunning) const;
  void SetAnyInterfaceUp(bool up) const;
  void SetUDP4Unbound(bool unbound) const;
  void SetAuthRoutineInError(util::Error err) const;
  void SetLatestVersion(std::optional<LatestVersion> latest) const;
  void SetAutoUpdatePrefs(bool check, std::optional<bool> apply) const;
  void SetLocalLogConfigHealth(util::Error err) const;
  // The outcome of the last certificate check for a server name (nil:
  // trusted). `equipmentMaker` names the maker of network equipment that
  // presented the certificate in the server's place, when recognised.
  void SetTLSConnectionError(std::string serverName, util::Error err, std::string equipmentMaker = {}) const;
  // An error of a named subsystem ("router", "dns"); nil clears it.
  void SetSubsystemError(std::string subsystem, util::Error err) const;
  // Warnings set directly by the component that owns them.
  void SetUnhealthy(const Warnable* w, Args args = {}) const;
  void SetHealthy(const Warnable* w) const;

  // The statistics of receive function `which` (kReceiveIPv4...); an absent
  // tracker hands out a statistics object that counts into nothing.
  health::ReceiveFuncStats& ReceiveFuncStats(int which) const;
  // Marks the receive functions that saw no call since the last check (and
  // are not inside one) as stalled; runs every kSelfCheckInterval by itself.
  void RunSelfCheck() const;

  // Facts read back by the data path.
  bool GetInPollNetMap() const;
  util::Time GetZEZERegionReceivedTime(int region) const;
  // Records now as the latest control dial; true when the one before was
  // less than kRecentNoiseDial ago.
  bool LastNoiseDialWasRecent() const;

  // What the user is shown.
  util::Error OverallError() const;
  std::vector<std::string> Strings() const;
  State CurrentState() const;

 private:
  struct Impl;
  explicit Tracker(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace health
