/*
 * Watches the host's network and announces changes. Notices from the OS monitor, and a wall-clock
 * poll every 15 seconds, go into a Debouncer guarded by mu_, and one steady timer runs Evaluate
 * when the waiting notice is due. Evaluate reads a fresh snapshot outside the lock.
 * HandlePotentialChange then builds a ChangeDelta, replaces ifState_, publishes it on the bus and
 * posts each registered callback on the executor. Timers and callbacks hold only weak pointers, so
 * events that arrive after the monitor is destroyed do nothing. A static monitor holds one
 * snapshot and never watches.
 */
#include "net/netmon/monitor.h"
#include "net/netmon/routes.h"

#include "util/format.h"

namespace netmon {

namespace asio = boost::asio;

Monitor::Monitor(Private, util::Logf logf, Platform platform, std::shared_ptr<const State> first)
    : logf_(std::move(logf)),
      platform_(std::move(platform)),
      ifState_(std::move(first)),
      debouncer_(platform_.WallNow()) {}

util::Result<std::shared_ptr<Monitor>> Monitor::New(std::shared_ptr<eventbus::Bus> bus, util::Logf logf) {
  return New(std::move(bus), std::move(logf), Platform{});
}

util::Result<std::shared_ptr<Monitor>> Monitor::New(std::shared_ptr<eventbus::Bus> bus, util::Logf logf,
                                                     Platform platform) {
  // The OS monitor is made before the first snapshot, so when the snapshot fails it must be closed
  // here before returning the error.
  if (!bus) return util::Error::New("nil EventBus");
  auto os = platform.NewOSMonitor(bus->executor(), logf);
  if (!os) return os.error();
  if (!*os) return util::Error::New("newOSMon returned nil, nil");
  auto first = platform.GetState();
  if (!first) {
    (*os)->Close();
    return first.error();
  }
  auto m = std::make_shared<Monitor>(Private{}, std::move(logf), std::move(platform),
                                     std::make_shared<const State>(std::move(*first)));
  // These members are set only by this factory. NewStatic leaves them null, so every path that
  // touches them returns early when static_ is set.
  m->executor_ = bus->executor();
  m->client_ = bus->Client("netmon");
  m->pub_ = m->client_->Publish<ChangeDelta>();
  m->os_ = std::move(*os);
  m->debounceTimer_ = std::make_unique<asio::steady_timer>(*m->executor_);
  m->wallTimer_ = std::make_unique<asio::steady_timer>(*m->executor_);
  return m;
}

std::shared_ptr<Monitor> Monitor::NewStatic() {
  Platform platform;
  auto st = platform.GetState();
  // A failed snapshot leaves the static monitor with an empty State.
  auto m = std::make_shared<Monitor>(Private{}, util::Logf(), std::move(platform),
                                     std::make_shared<const State>(st ? std::move(*st) : State{}));
  m->static_ = true;
  return m;
}

void Monitor::Start() {
  {
    std::lock_guard lock(mu_);
    // Start takes effect once. After Close, or on a static monitor, it does nothing.
    if (started_ || closed_ || static_) return;
    started_ = true;
  }
  std::weak_ptr<Monitor> weak = weak_from_this();
  // The OS monitor is started outside the lock because its notice callback takes mu_ in OnNotice.
  os_->Start(
      [weak](const std::string&) {
        if (auto m = weak.lock()) m->OnNotice(false);
      },
      [weak](const util::Error& err) {
        if (auto m = weak.lock()) m->logf_("error from link monitor: %v", err);
      });
  std::lock_guard lock(mu_);
  wallTimer_->expires_after(Debouncer::kWallPoll);
  wallTimer_->async_wait([weak](boost::system::error_code ec) {
    if (auto m = weak.lock(); m && !ec) m->PollWall();
  });
}

void Monitor::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // A static monitor never created the OS monitor, timers or publisher, so there is nothing more
  // to close.
  if (static_) return;
  os_->Close();
  debounceTimer_->cancel();
  wallTimer_->cancel();
  pub_->Close();
  client_->Close();
}

std::shared_ptr<const State> Monitor::InterfaceState() const {
  std::lock_guard lock(mu_);
  return ifState_;
}

std::function<void()> Monitor::RegisterChangeCallback(ChangeFunc cb) {
  std::lock_guard lock(mu_);
  const uint64_t id = nextCb_++;
  cbs_.emplace(id, std::move(cb));
  return [weak = weak_from_this(), id] {
    if (auto m = weak.lock()) {
      std::lock_guard lock(m->mu_);
      m->cbs_.erase(id);
    }
  };
}

std::optional<GatewayAndSelf> Monitor::GatewayAndSelfIP() {
  if (static_) return std::nullopt;
  std::lock_guard lock(mu_);
  // The pair stays cached until a delta that needs a rebind clears gwValid_. A failed lookup is
  // not cached and is retried on the next call.
  if (gwValid_) return gw_;
  auto route = platform_.LikelyHomeRouter();
  if (!route) return std::nullopt;
  auto pair = GatewayAndSelfFrom(*route, *ifState_);
  if (!pair) return std::nullopt;
  // The change is logged when the pair differs from the last cached one; an empty cache counts as
  // different.
  if (pair != gw_) logf_("gateway and self IP changed: gw=%v self=%v", pair->Gateway.String(), pair->Self.String());
  gw_ = pair;
  gwValid_ = true;
  return gw_;
}

bool Monitor::HasCGNATInterface() const {
  std::lock_guard lock(mu_);
  return netmon::HasCGNATInterface(*ifState_);
}

void Monitor::InjectEvent(bool forced) {
  if (static_) return;
  OnNotice(forced);
}

void Monitor::OnNotice(bool forced) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  debouncer_.Notice(forced);
  ScheduleEvaluation();
}

// Under mu_: arms the timer for the waiting notice, unless it is armed.
void Monitor::ScheduleEvaluation() {
  // At most one timer is armed, and Evaluate clears the flag before scheduling again. Because
  // settled_ starts at the clock's epoch, the first notice is evaluated at once, while notices
  // within the next second wait until the settle time.
  if (evaluationArmed_ || closed_) return;
  const auto due = debouncer_.Due();
  if (!due) return;
  evaluationArmed_ = true;
  debounceTimer_->expires_at(*due);
  debounceTimer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto m = weak.lock(); m && !ec) m->Evaluate();
  });
}

void Monitor::Evaluate() {
  std::optional<bool> forced;
  {
    std::lock_guard lock(mu_);
    evaluationArmed_ = false;
    if (closed_) return;
    forced = debouncer_.Take(std::chrono::steady_clock::now());
    // When the timer fired before the notice was due, or no notice waits, the evaluation is only
    // scheduled again.
    if (!forced) return ScheduleEvaluation();
  }
  // The system is asked outside the lock; a failed snapshot leaves the
  // current one in place.
  if (auto next = platform_.GetState()) {
    HandlePotentialChange(std::make_shared<const State>(std::move(*next)), *forced);
  } else {
    logf_("interfaces.State: %v", next.error());
  }
  std::lock_guard lock(mu_);
  // A notice that arrived while the snapshot was being read waits for its settle time here.
  ScheduleEvaluation();
}

void Monitor::PollWall() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  debouncer_.PollWall(platform_.WallNow());
  ScheduleEvaluation();
  // The poll re-arms itself every 15 seconds until Close cancels the timer.
  wallTimer_->expires_after(Debouncer::kWallPoll);
  wallTimer_->async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (auto m = weak.lock(); m && !ec) m->PollWall();
  });
}

void Monitor::HandlePotentialChange(std::shared_ptr<const State> next, bool forced) {
  ChangeDelta delta;
  std::vector<ChangeFunc> cbs;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // This check also moves the debouncer's last wall time forward, so a jump is counted from the
    // previous poll or check.
    const bool jumped = debouncer_.CheckWall(platform_.WallNow());
    // An identical snapshot with no jump and no force publishes nothing and keeps the current
    // state.
    if (!jumped && !forced && *next == *ifState_) return;
    auto d = NewChangeDelta(ifState_, next, debouncer_.Jump(), forced);
    if (!d) {
      logf_("[unexpected] %v", d.error());
      return;
    }
    delta = std::move(*d);
    // A delta that needs a rebind drops the cached gateway, so the next lookup reads the routing
    // table again.
    if (delta.RebindLikelyRequired) gwValid_ = false;
    ifState_ = std::move(next);
    if (jumped) {
      debouncer_.ClearJump();
      logf_("time jump detected (slept %v), probably wake from sleep",
            std::chrono::round<std::chrono::seconds>(delta.JumpDuration));
    }
    // The callbacks are copied under the lock so they run without it and may unregister
    // themselves.
    for (const auto& [id, cb] : cbs_) cbs.push_back(cb);
  }
  pub_->Publish(delta);
  for (auto& cb : cbs) {
    // Each callback runs later on the executor with its own copy of the delta, after the bus
    // publish.
    asio::post(*executor_, [cb = std::move(cb), delta] { cb(delta); });
  }
}

// The same error object is returned on every call, so callers can compare against it.
const util::Error& ErrNoDefaultRoute() {
  static const util::Error e = util::Error::New("no default route");
  return e;
}

}  // namespace netmon
