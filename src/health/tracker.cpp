/*
 * Records facts that other components report about the node, turns them into user-facing warnings,
 * and publishes each shown or cleared warning as a Change on the event bus. Every setter takes
 * Impl's single mutex, usually through Impl::Update, which records the fact and then re-runs
 * DeriveLocked to recompute every built-in warning from all facts at once. An unhealthy warning is
 * first held hidden and becomes visible only after its TimeToVisible has passed. When that time is
 * still ahead, a timer posted to the bus's executor shows it later. A self-check on the same
 * executor re-arms itself and flags receive functions that made no progress. Close marks the
 * tracker closed, so every later setter and timer callback does nothing.
 */
#include "health/tracker.h"

#include <algorithm>
#include <mutex>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/eventbus/eventbus.h"

namespace health {

namespace asio = boost::asio;

namespace {

// Puts sep only between parts, so {"a", "b"} with "; " gives "a; b", and an empty list gives an
// empty string.
std::string JoinLines(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Keeps err under name, or forgets the name when err is nil.
void SetOrClear(std::map<std::string, util::Error>& errors, const std::string& name, util::Error err) {
  // A truthy error replaces any earlier one under the same name; a nil error removes the entry,
  // which keeps the map's emptiness usable as the warning condition.
  if (err) {
    errors[name] = std::move(err);
  } else {
    errors.erase(name);
  }
}

}  // namespace

// Derives from enable_shared_from_this so posted work and timers hold only a weak pointer; if the
// Impl is gone when they run, they return without touching it.
struct Tracker::Impl : std::enable_shared_from_this<Impl> {
  // One warnable that is currently unhealthy, whether shown or not; brokenSince starts its
  // visibility clock, and timerArmed stops a second promotion timer from being armed for the same
  // entry.
  struct Current {
    Args args;
    util::Time brokenSince;
    bool visible = false;
    bool timerArmed = false;
  };

  Impl(asio::any_io_executor ex, Options opts) : executor(std::move(ex)), options(std::move(opts)) {
    if (!options.Now) options.Now = [] { return util::Time::Now(); };
  }

  asio::any_io_executor executor;
  Options options;
  std::shared_ptr<eventbus::Client> client;
  std::shared_ptr<eventbus::Publisher<Change>> changes;
  // Indexed by Tracker::kReceiveIPv4, kReceiveIPv6 and kReceiveZEZE; the counters are atomics
  // updated by the data path without mu, and only the self-check reads them under the lock.
  std::array<health::ReceiveFuncStats, 3> receiveFuncs{health::ReceiveFuncStats("ReceiveIPv4"),
                                                       health::ReceiveFuncStats("ReceiveIPv6"),
                                                       health::ReceiveFuncStats("ReceiveZEZE")};

  std::mutex mu;
  // Under mu from here on.
  std::array<uint64_t, 3> callsAtLastCheck{};
  // Parallel to receiveFuncs: the call count seen at the previous self-check and whether that
  // function was found stalled.
  std::array<bool, 3> missing{};
  // Keyed by the warnable's address; an entry exists exactly while the warning is unhealthy, and
  // erasing it is what makes it healthy.
  std::map<const Warnable*, Current> warnings;
  std::map<std::string, util::Error> subsystemErrors;
  // Pending timers, kept so Close can cancel them; each is removed again when its wait completes.
  std::set<std::shared_ptr<asio::steady_timer>> timers;
  bool closed = false;

  bool inMapPoll = false;
  util::Time inMapPollSince, lastMapPollEndedAt, lastStreamedMapResponse, lastMapRequestHeard, lastNoiseDial;
  // notifiedControlMessages is the set last announced, compared in DeriveLocked so a
  // ControlHealthChanged change is published only when the messages actually differ.
  std::map<std::string, ControlMessage> controlMessages, notifiedControlMessages;

  int zezeHomeRegion = 0;
  bool zezeHomeless = false;
  std::map<int, bool> zezeRegionConnected;
  std::map<int, std::string> zezeRegionHealthProblem;
  std::map<int, util::Time> zezeRegionLastFrame;
  std::map<int, std::string> zezeRegionNames;

  std::string ipnState;
  bool ipnWantRunning = false;
  util::Time ipnWantRunningLastTrue;
  // Empty means not yet reported, which does not count as down, because DeriveLocked tests
  // anyInterfaceUp == false.
  std::optional<bool> anyInterfaceUp;
  util::Error lastLoginErr, localLogConfigErr;
  std::map<std::string, util::Error> tlsErrors;
  std::map<std::string, std::string> tlsEquipment;  // server name → maker
  std::optional<LatestVersion> latestVersion;
  bool autoUpdateCheck = false;
  // Only an explicit true suppresses the update warnings; false and unset both leave them offered.
  std::optional<bool> autoUpdateApply;

  // Runs `record` under the lock, then re-derives the warnings (once a state
  // has been recorded) and publishes what changed. Publishing only queues on
  // the bus, so doing it under the lock is safe and keeps the order.
  template <class F>
  void Update(F&& record) {
    // Holding mu for the recording and the derivation together means the warnings never reflect
    // half of one update.
    std::lock_guard lock(mu);
    // After Close, setters change nothing, so late calls from components shutting down are
    // harmless.
    if (closed) return;
    record();
    // Until the first SetIPNState, facts accumulate but no built-in warning is derived.
    if (!ipnState.empty()) DeriveLocked();
  }

  util::Time Now() const { return options.Now(); }

  std::string RegionName(int region) const {
    auto it = zezeRegionNames.find(region);
    // Falls back to the number, so region 5 with no name or an empty name is shown as "5".
    return it != zezeRegionNames.end() && !it->second.empty() ? it->second : util::Sprintf("%d", region);
  }

  UnhealthyState StateOf(const Warnable* w, const Current& c) const {
    return UnhealthyState{w->Code, w->Severity, w->Title, w->Text(c.args), c.brokenSince, c.args,
                          w->ImpactsConnectivity};
  }

  void Publish(Change change) {
    if (changes) changes->Publish(std::move(change));
  }

  // A null c means the warning became healthy, so the Change carries no UnhealthyState and the log
  // reads ok.
  void PublishWarning(const Warnable* w, const Current* c) {
    if (c) {
      options.Logf("health(warnable=%s): error: %s", w->Code, w->Text(c->args));
    } else {
      options.Logf("health(warnable=%s): ok", w->Code);
    }
    Change change;
    change.WarnableChanged = true;
    change.Warnable = w;
    if (c) change.UnhealthyState = StateOf(w, *c);
    Publish(std::move(change));
  }

  // Shows the warning once it has lasted its time to be visible, or arms a
  // timer for that moment.
  void PromoteLocked(const Warnable* w, Current& c) {
    if (c.visible) return;
    // Example: broken since 10:00:00 with a TimeToVisible of 5 s gives shown = 10:00:05; a check
    // at 10:00:02 arms a 3 s timer, and one at 10:00:06 shows it at once.
    const auto shown = c.brokenSince.Add(w->TimeToVisible);
    const auto now = Now();
    if (now >= shown) {
      c.visible = true;
      PublishWarning(w, &c);
    } else if (!c.timerArmed) {
      c.timerArmed = true;
      // The entry is looked up again on firing because it may have been erased as healthy in the
      // meantime, in which case the timer does nothing; otherwise the flag is cleared and the
      // visibility check repeats.
      ArmLocked(shown.Sub(now), [w](Impl& self) {
        auto it = self.warnings.find(w);
        if (it == self.warnings.end()) return;
        it->second.timerArmed = false;
        self.PromoteLocked(w, it->second);
      });
    }
  }

  void SetUnhealthyLocked(const Warnable* w, Args args, util::Time since = {}) {
    auto it = warnings.find(w);
    if (it == warnings.end()) {
      // A new entry starts hidden, with brokenSince taken from since or, when since is zero, from
      // now; a caller-supplied since lets a grace period that began earlier count toward
      // TimeToVisible.
      it = warnings.emplace(w, Current{std::move(args), since.IsZero() ? Now() : since, false}).first;
    } else if (it->second.args != args) {
      it->second.args = std::move(args);
      if (it->second.visible) PublishWarning(w, &it->second);
    }
    PromoteLocked(w, it->second);
  }

  void SetHealthyLocked(const Warnable* w) {
    auto it = warnings.find(w);
    if (it == warnings.end()) return;
    // A warning that was never shown disappears without a Change; a pending timer then finds no
    // entry and does nothing.
    const bool wasVisible = it->second.visible;
    warnings.erase(it);
    if (wasVisible) PublishWarning(w, nullptr);
  }

  void SetLocked(const Warnable* w, bool unhealthy, Args args = {}, util::Time since = {}) {
    if (unhealthy) {
      SetUnhealthyLocked(w, std::move(args), since);
    } else {
      SetHealthyLocked(w);
    }
  }

  static std::string ErrorList(const std::map<std::string, util::Error>& errors) {
    std::vector<std::string> parts;
    // The map iterates in name order, so {"dns": e1, "router": e2} gives "dns: e1; router: e2"
    // whatever order the errors arrived in.
    for (const auto& [name, err] : errors) parts.push_back(util::Sprintf("%s: %v", name, err));
    return JoinLines(parts, "; ");
  }

  // Recomputes every built-in warning on each call; repeating it with unchanged facts publishes
  // nothing, because SetLocked only publishes on a change of health or arguments.
  void DeriveLocked() {
    namespace W = warnables;
    const bool running = ipnState == "Running";
    // The since argument is the start of the not-running grace period set by SetIPNState, so a
    // state that stays short of "Running" becomes visible TimeToVisible after it first appeared.
    SetLocked(W::NotRunning, ipnWantRunning && !running, {{"state", ipnState}}, ipnWantRunningLastTrue);
    SetLocked(W::NetworkDown, anyInterfaceUp == false);

    // Connectivity to the control and relay servers only matters while the
    // node runs on a working network.
    const bool connected = running && ipnWantRunning && anyInterfaceUp != false;
    // Starts the warning's clock when the poll ended; if the poll never ended that time is zero,
    // and SetUnhealthyLocked uses now instead.
    SetLocked(W::NotInMapPoll, connected && !inMapPoll, {}, lastMapPollEndedAt);
    SetLocked(W::NoZEZEHome, connected && !zezeHomeless && zezeHomeRegion == 0);
    // A home region with no reported state counts as disconnected; operator[] then adds a false
    // entry, and the earlier != 0 test keeps region 0 out of the map.
    const bool homeUp = zezeHomeRegion != 0 && zezeRegionConnected[zezeHomeRegion];
    SetLocked(W::NoZEZEConnection, connected && zezeHomeRegion != 0 && !homeUp,
              {{"region", RegionName(zezeHomeRegion)}});
    const auto problem = zezeRegionHealthProblem.find(zezeHomeRegion);
    SetLocked(W::ZEZERegionError, connected && zezeHomeRegion != 0 && problem != zezeRegionHealthProblem.end(),
              {{"region", RegionName(zezeHomeRegion)},
               {"problem", problem != zezeRegionHealthProblem.end() ? problem->second : ""}});

    SetLocked(W::Login, static_cast<bool>(lastLoginErr), {{"error", lastLoginErr.Message()}});
    SetLocked(W::LocalLogConfig, static_cast<bool>(localLogConfigErr), {{"error", localLogConfigErr.Message()}});
    SetLocked(W::TLSConnectionFailed, !tlsErrors.empty(), {{"servers", ErrorList(tlsErrors)}});
    SetLocked(W::NetworkEquipmentBlocking, !tlsEquipment.empty(),
              {{"manufacturer", tlsEquipment.empty() ? "" : tlsEquipment.begin()->second}});
    SetLocked(W::SubsystemError, !subsystemErrors.empty(), {{"errors", ErrorList(subsystemErrors)}});

    std::vector<std::string> stalled;
    for (size_t i = 0; i < receiveFuncs.size(); ++i) {
      if (missing[i]) stalled.push_back(receiveFuncs[i].Name());
    }
    SetLocked(W::ReceiveFuncStalled, !stalled.empty(), {{"names", JoinLines(stalled, ", ")}});

    // An update that will be applied by itself needs no warning.
    const bool offerUpdate = latestVersion && autoUpdateCheck && autoUpdateApply != true;
    // Both update warnings share the version argument, and at most one of them is unhealthy at a
    // time, chosen by UrgentSecurityUpdate.
    const Args version{{"version", latestVersion ? latestVersion->Version : ""}};
    SetLocked(W::SecurityUpdateAvailable, offerUpdate && latestVersion->UrgentSecurityUpdate, version);
    SetLocked(W::UpdateAvailable, offerUpdate && !latestVersion->UrgentSecurityUpdate, version);

    // Control messages are not warnables; they are only announced here and are read back through
    // CurrentState.
    if (controlMessages != notifiedControlMessages) {
      notifiedControlMessages = controlMessages;
      Change change;
      change.ControlHealthChanged = true;
      Publish(std::move(change));
    }
  }

  // Runs fn on the loop after `delay`, unless the tracker has closed.
  void ArmLocked(std::chrono::nanoseconds delay, std::function<void(Impl&)> fn) {
    // Timer creation is posted rather than done in place because the caller holds mu; the posted
    // work takes mu again itself. It re-checks closed so that nothing is added to timers after
    // Close has swapped them out.
    asio::post(executor, [weak = weak_from_this(), delay, fn = std::move(fn)] {
      auto self = weak.lock();
      if (!self) return;
      auto timer = std::make_shared<asio::steady_timer>(self->executor, delay);
      {
        std::lock_guard lock(self->mu);
        if (self->closed) return;
        self->timers.insert(timer);
      }
      // The callback holds the timer's shared pointer, keeping it alive until the wait completes,
      // and runs fn under mu, which is why the callbacks call the Locked methods.
      timer->async_wait([weak, timer, fn](boost::system::error_code ec) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mu);
        self->timers.erase(timer);
        // Cancellation by Close completes the wait with an error code, so cancelled and late
        // timers never run fn.
        if (ec || self->closed) return;
        fn(*self);
      });
    });
  }

  void SelfCheckLocked() {
    for (size_t i = 0; i < receiveFuncs.size(); ++i) {
      const uint64_t calls = receiveFuncs[i].Calls();
      // Stalled means no new call and not inside one: a count of 100 at both checks with InCall
      // false is stalled, while a function blocked inside a read with InCall true is not.
      missing[i] = calls == callsAtLastCheck[i] && !receiveFuncs[i].InCall();
      callsAtLastCheck[i] = calls;
    }
    if (!ipnState.empty()) DeriveLocked();
  }

  // Each run arms the next one, so the chain stops by itself once the tracker is closed or the
  // Impl is destroyed.
  void ScheduleSelfCheckLocked() {
    ArmLocked(kSelfCheckInterval, [](Impl& self) {
      self.SelfCheckLocked();
      self.ScheduleSelfCheckLocked();
    });
  }
};

// The bus's executor runs every timer. The first self-check is only posted here, so it starts when
// that executor runs.
Tracker Tracker::New(const std::shared_ptr<eventbus::Bus>& bus, Options options) {
  auto impl = std::make_shared<Impl>(bus->executor(), std::move(options));
  impl->client = bus->Client("health.Tracker");
  impl->changes = impl->client->Publish<Change>();
  std::lock_guard lock(impl->mu);
  // Taken under mu because ArmLocked, like every Locked method, is called with the lock held.
  impl->ScheduleSelfCheckLocked();
  return Tracker(impl);
}

// Safe to call twice, since the second call sees closed and returns. Timers are swapped out under
// the lock and cancelled later on the executor, without mu. The captured impl keeps the Impl alive
// until that posted work runs.
void Tracker::Close() const {
  if (!impl_) return;
  std::set<std::shared_ptr<asio::steady_timer>> timers;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return;
    impl_->closed = true;
    timers.swap(impl_->timers);
  }
  asio::post(impl_->executor, [impl = impl_, timers = std::move(timers)] {
    for (const auto& t : timers) t->cancel();
    impl->client->Close();
  });
}

void Tracker::SetOutOfPollNetMap() const {
  if (!impl_) return;
  impl_->Update([&] {
    // Only the change from polling to not polling records the end time, so repeated calls keep the
    // first one, which NotInMapPoll uses as its start.
    if (!impl_->inMapPoll) return;
    impl_->inMapPoll = false;
    impl_->lastMapPollEndedAt = impl_->Now();
  });
}

void Tracker::GotStreamedMapResponse() const {
  if (!impl_) return;
  impl_->Update([&] {
    const auto now = impl_->Now();
    impl_->lastStreamedMapResponse = now;
    // inMapPollSince is set only when a poll begins, while lastStreamedMapResponse moves with
    // every response.
    if (impl_->inMapPoll) return;
    impl_->inMapPoll = true;
    impl_->inMapPollSince = now;
  });
}

void Tracker::NoteMapRequestHeard() const {
  if (!impl_) return;
  // No warning reads this fact, so there is nothing to re-derive.
  std::lock_guard lock(impl_->mu);
  impl_->lastMapRequestHeard = impl_->Now();
}

void Tracker::SetControlHealth(std::map<std::string, ControlMessage> messages) const {
  if (!impl_) return;
  impl_->Update([&] { impl_->controlMessages = std::move(messages); });
}

void Tracker::SetMagicSockZEZEHome(int region, bool homeless) const {
  if (!impl_) return;
  impl_->Update([&] {
    impl_->zezeHomeRegion = region;
    impl_->zezeHomeless = homeless;
  });
}

void Tracker::SetZEZERegionConnectedState(int region, bool connected) const {
  if (!impl_) return;
  impl_->Update([&] { impl_->zezeRegionConnected[region] = connected; });
}

void Tracker::SetZEZERegionHealth(int region, std::string problem) const {
  if (!impl_) return;
  impl_->Update([&] {
    // An empty problem clears the region's entry, so ZEZERegionError can no longer fire for it.
    if (problem.empty()) {
      impl_->zezeRegionHealthProblem.erase(region);
    } else {
      impl_->zezeRegionHealthProblem[region] = std::move(problem);
    }
  });
}

void Tracker::NoteZEZERegionReceivedFrame(int region) const {
  if (!impl_) return;
  // Called for every relay frame; no warning reads this fact, so there is
  // nothing to re-derive.
  std::lock_guard lock(impl_->mu);
  impl_->zezeRegionLastFrame[region] = impl_->Now();
}

void Tracker::SetZEZEMap(std::map<int, std::string> regionNames) const {
  if (!impl_) return;
  impl_->Update([&] { impl_->zezeRegionNames = std::move(regionNames); });
}

void Tracker::SetIPNState(std::string state, bool wantRunning) const {
  if (!impl_) return;
  // Example: wantRunning with state "Starting" at 10:00 sets the grace start to 10:00; "Starting"
  // again at 10:01 keeps 10:00; "Running", or no longer wanting to run, resets it to zero.
  impl_->Update([&] {
    if (!wantRunning) {
      impl_->ipnWantRunningLastTrue = {};
    } else if (state != "Running" && impl_->ipnWantRunningLastTrue.IsZero()) {
      // The grace period before "not running" shows starts now.
      impl_->ipnWantRunningLastTrue = impl_->Now();
    } else if (state == "Running") {
      impl_->ipnWantRunningLastTrue = {};
    }
    impl_->ipnState = std::move(state);
    impl_->ipnWantRunning = wantRunning;
  });
}

void Tracker::SetAnyInterfaceUp(bool up) const {
  if (!impl_) return;
  impl_->Update([&] { impl_->anyInterfaceUp = up; });
}

void Tracker::SetUDP4Unbound(bool unbound) const {
  if (!impl_) return;
  // Sets the warning directly without Update, so it is neither gated on an IPN state having been
  // recorded nor followed by a re-derivation.
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->SetLocked(warnables::UDP4Unbound, unbound);
}

void Tracker::SetAuthRoutineInError(util::Error err) const {
  if (!impl_) return;
  impl_->Update([&] { impl_->lastLoginErr = std::move(err); });
}

void Tracker::SetLatestVersion(std::optional<LatestVersion> latest) const {
  if (!impl_) return;
  impl_->Update([&] { impl_->latestVersion = std::move(latest); });
}

void Tracker::SetAutoUpdatePrefs(bool check, std::optional<bool> apply) const {
  if (!impl_) return;
  impl_->Update([&] {
    impl_->autoUpdateCheck = check;
    impl_->autoUpdateApply = apply;
  });
}

void Tracker::SetLocalLogConfigHealth(util::Error err) const {
  if (!impl_) return;
  impl_->Update([&] { impl_->localLogConfigErr = std::move(err); });
}

void Tracker::SetTLSConnectionError(std::string serverName, util::Error err, std::string equipmentMaker) const {
  if (!impl_) return;
  impl_->Update([&] {
    // A maker is kept only alongside an error; a nil error or an unrecognised maker removes the
    // server's entry.
    if (err && !equipmentMaker.empty()) {
      impl_->tlsEquipment[serverName] = std::move(equipmentMaker);
    } else {
      impl_->tlsEquipment.erase(serverName);
    }
    SetOrClear(impl_->tlsErrors, serverName, std::move(err));
  });
}

void Tracker::SetSubsystemError(std::string subsystem, util::Error err) const {
  if (!impl_) return;
  impl_->Update([&] { SetOrClear(impl_->subsystemErrors, subsystem, std::move(err)); });
}

void Tracker::SetUnhealthy(const Warnable* w, Args args) const {
  // A null warnable is ignored. Like SetUDP4Unbound, this works before any IPN state exists, and
  // DeriveLocked never overrides warnables it does not name.
  if (!impl_ || !w) return;
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->SetUnhealthyLocked(w, std::move(args));
}

void Tracker::SetHealthy(const Warnable* w) const {
  if (!impl_ || !w) return;
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->SetHealthyLocked(w);
}

health::ReceiveFuncStats& Tracker::ReceiveFuncStats(int which) const {
  // One shared object serves every absent tracker and every index outside 0 to 2, so callers can
  // always count without checking.
  static health::ReceiveFuncStats discard("discard");
  if (!impl_ || which < 0 || which >= static_cast<int>(impl_->receiveFuncs.size())) return discard;
  return impl_->receiveFuncs[which];
}

void Tracker::RunSelfCheck() const {
  if (!impl_) return;
  std::lock_guard lock(impl_->mu);
  if (!impl_->closed) impl_->SelfCheckLocked();
}

bool Tracker::GetInPollNetMap() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mu);
  return impl_->inMapPoll;
}

util::Time Tracker::GetZEZERegionReceivedTime(int region) const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  auto it = impl_->zezeRegionLastFrame.find(region);
  return it == impl_->zezeRegionLastFrame.end() ? util::Time() : it->second;
}

bool Tracker::LastNoiseDialWasRecent() const {
  if (!impl_) return false;
  std::lock_guard lock(impl_->mu);
  const auto now = impl_->Now();
  const auto previous = impl_->lastNoiseDial;
  // Example: a dial at 10:00 followed by one at 10:01 returns true, since 60 s is under
  // kRecentNoiseDial; the first dial ever returns false because the previous time is zero.
  impl_->lastNoiseDial = now;
  return !previous.IsZero() && now.Sub(previous) < kRecentNoiseDial;
}

State Tracker::CurrentState() const {
  State state;
  if (!impl_) return state;
  std::lock_guard lock(impl_->mu);
  for (const auto& [w, c] : impl_->warnings) {
    // Hidden warnings still waiting out their TimeToVisible are left out.
    if (c.visible) state.Warnings.emplace(w->Code, impl_->StateOf(w, c));
  }
  for (const auto& [id, m] : impl_->controlMessages) {
    UnhealthyState u;
    u.WarnableCode = "control-health." + id;
    // Only "high" and "low" are recognised; any other severity string, including an empty one,
    // becomes Medium.
    u.Severity = m.Severity == "high" ? Severity::High : m.Severity == "low" ? Severity::Low : Severity::Medium;
    u.Title = m.Title;
    u.Text = m.Text;
    u.ImpactsConnectivity = m.ImpactsConnectivity;
    state.Warnings.emplace(u.WarnableCode, std::move(u));
  }
  return state;
}

std::vector<std::string> Tracker::Strings() const {
  std::vector<std::string> out;
  // Uses the warning's text, falling back to its title, and sorts the lines so their order does
  // not depend on the warning codes.
  for (const auto& [code, u] : CurrentState().Warnings) out.push_back(u.Text.empty() ? u.Title : u.Text);
  std::sort(out.begin(), out.end());
  return out;
}

util::Error Tracker::OverallError() const {
  const auto lines = Strings();
  // No shown warning gives a nil error; otherwise the error holds one sorted line per warning.
  if (lines.empty()) return {};
  return util::Error::New(JoinLines(lines, "\n"));
}

}  // namespace health
