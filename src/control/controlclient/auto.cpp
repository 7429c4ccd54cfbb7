/*
 * Runs the control client as coroutines on one executor: a login loop, a map-poll loop and a
 * one-shot update loop, plus a queue that hands statuses to the observer one at a time. Login,
 * Logout and SetPaused change shared flags and replace the per-loop cancel contexts; this wakes
 * any loop waiting on the old context, and the loop then re-reads the state on its next pass. A
 * successful login sets logged_in_ and restarts the map loop. The map session reports through
 * MapConsumer, which turns full maps into queued statuses and passes optional partial updates
 * straight to the observer. Shutdown cancels everything, waits for the three loops, closes Direct
 * and gives the queue up to five seconds to drain.
 */
#include "control/controlclient/auto.h"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control/controlclient/errors.h"
#include "control/controlclient/metrics.h"
#include "control/controlknobs/knobs.h"
#include "util/format.h"

namespace controlclient {

namespace {

using namespace std::chrono;
// kMaxBackoff caps the three Backoff helpers. kMaxRetryAfter caps any wait the server asks for in
// WaitRetryAfter.
constexpr auto kMaxBackoff = seconds(30);
constexpr auto kMaxRetryAfter = seconds(300);

// Every change request takes the next generation, process-wide.
std::atomic<int64_t> update_gen{0};

// Hands Direct's decoded messages to a map session fed into `updater`.
class SessionAdapter : public MapSessionHandler {
 public:
  // Copies the session hooks out of params. OnSelfNodeChanged reports a self node with ID 0 as
  // absent, passing two nulls. The profile pointer is null when the node's user has no entry in
  // UserProfiles.
  SessionAdapter(NetmapUpdater* updater, controlknobs::Knobs* knobs, PacketFilterCompiler compile,
                 MapSessionParams params)
      : session_(updater, knobs, params.NodeKey) {
    session_.CompilePacketFilter = std::move(compile);
    session_.MachinePubKey = params.MachineKey;
    session_.Logf = params.Logf;
    session_.OnDebug = std::move(params.OnDebug);
    session_.CountMetric = [](std::string_view name) { CountMetric(name); };
    session_.OnSelfNodeChanged = [cb = std::move(params.OnSelfNodeChanged)](const netmap::NetworkMap& nm) {
      if (nm.SelfNode.ID == 0) {
        cb(nullptr, nullptr);
        return;
      }
      auto up = nm.UserProfiles.find(nm.SelfNode.User);
      cb(&nm.SelfNode, up == nm.UserProfiles.end() ? nullptr : &up->second);
    };
  }
  // Closing the session here ties its end to the adapter's destruction.
  ~SessionAdapter() override { session_.Close(); }
  asio::awaitable<util::Error> HandleNonKeepAliveMapResponse(const util::Context& ctx,
                                                             lantcfg::MapResponse response) override {
    co_return co_await session_.HandleNonKeepAliveMapResponse(ctx, std::move(response));
  }

 private:
  MapSession session_;
};

}  // namespace

// New fails only when Direct::New fails. The pause is set before Start, so each loop's first
// WaitUnpause already blocks.
util::Result<std::shared_ptr<Auto>> Auto::New(Options opts) {
  auto direct = Direct::New(opts);
  if (!direct) return direct.error();
  std::shared_ptr<Auto> a(new Auto(std::move(opts), *direct));
  if (a->opts_.StartPaused) a->SetPaused(true);
  if (!a->opts_.SkipStartForTests) a->Start();
  return a;
}

// logf_ and ex_ are read from opts_, not from the moved-from opts. This relies on opts_ being
// declared before them. Both cancel contexts are children of root_.
Auto::Auto(Options opts, std::shared_ptr<Direct> direct)
    : opts_(std::move(opts)),
      logf_(opts_.Logf),
      direct_(std::move(direct)),
      ex_(opts_.Executor),
      root_(util::Context::Background(ex_)),
      auth_ctx_(root_.WithCancel()),
      map_ctx_(root_.WithCancel()),
      auth_backoff_("authRoutine", logf_, kMaxBackoff),
      map_backoff_("mapRoutine", logf_, kMaxBackoff),
      update_backoff_("updateRoutine", logf_, kMaxBackoff),
      update_event_(ex_),
      loops_done_(ex_),
      queue_ready_(ex_),
      queue_done_(ex_) {}

// A second call, or a call after Shutdown, does nothing. running_loops_ counts only the three
// loops Shutdown waits for; ObserverQueue is tracked by queue_running_ instead.
void Auto::Start() {
  if (started_ || closed_) return;
  started_ = true;
  auto self = shared_from_this();
  running_loops_ = 3;
  asio::co_spawn(ex_, RunLoop(self, &Auto::AuthRoutine), asio::detached);
  asio::co_spawn(ex_, RunLoop(self, &Auto::MapRoutine), asio::detached);
  asio::co_spawn(ex_, RunLoop(self, &Auto::UpdateRoutine), asio::detached);
  queue_running_ = true;
  asio::co_spawn(ex_, RunLoop(self, &Auto::ObserverQueue), asio::detached);
}

// The shared_ptr copy keeps Auto alive until the loop returns. Each counted loop then decrements
// running_loops_ and signals loops_done_, which Shutdown waits on. ObserverQueue signals
// queue_done_ itself.
asio::awaitable<void> Auto::RunLoop(std::shared_ptr<Auto> self, asio::awaitable<void> (Auto::*loop)()) {
  co_await ((*self).*loop)();
  if (loop == &Auto::ObserverQueue) co_return;
  self->running_loops_--;
  self->loops_done_.Set();
}

// Cancelling wakes anything waiting on the old context. After Shutdown no fresh context is made,
// so the loops stay cancelled and see closed_.
void Auto::RenewAuthContext() {
  auth_ctx_.Cancel();
  if (!closed_) auth_ctx_ = root_.WithCancel();
}

void Auto::RenewMapContext() {
  map_ctx_.Cancel();
  if (!closed_) map_ctx_ = root_.WithCancel();
}

void Auto::RestartMap() {
  RenewMapContext();
  logf_("[v1] restartMap: synced=%v", in_map_poll_);
  UpdateControl();
}

// Each change takes a new generation, and UpdateRoutine sends whenever the latest differs from the
// one it last sent. For example, three changes before the loop wakes raise the generation three
// times but cause one request.
void Auto::UpdateControl() {
  const int64_t gen = ++update_gen;
  if (gen < last_update_gen_) return;
  last_update_gen_ = gen;
  update_event_.Set();
}

// Returns true at once when not paused. Otherwise it parks a waiter: SetPaused(false) wakes it
// with true, and Shutdown wakes it with false so the loop exits.
asio::awaitable<bool> Auto::WaitUnpause(const char* routine) {
  if (closed_) co_return false;
  if (!paused_) co_return true;
  auto waiter = std::make_shared<UnpauseWaiter>(ex_);
  unpause_waiters_.push_back(waiter);
  logf_("%s: awaiting unpause", routine);
  (void)co_await waiter->event.Wait();
  co_return waiter->result;
}

// A server-requested wait is cut to five minutes. SleepCtx ends early when ctx is cancelled by
// Login, a pause or Shutdown.
asio::awaitable<void> Auto::WaitRetryAfter(const util::Context& ctx, const char* routine, const util::Error& err,
                                           nanoseconds wait) {
  wait = std::min<nanoseconds>(wait, kMaxRetryAfter);
  logf_("%s: %s", routine, err.Message());
  co_await SleepCtx(ctx, wait);
}

asio::awaitable<void> Auto::AuthRoutine() {
  while (!closed_) {
    if (!co_await WaitUnpause("authRoutine")) break;
    // Both ctx and goal are snapshots. A Login during the awaits below replaces login_goal_, so
    // the later `login_goal_ == goal` checks keep a newer goal from being overwritten.
    const util::Context ctx = auth_ctx_;
    const auto goal = login_goal_;
    if (goal) {
      logf_("[v1] authRoutine: loggedIn=%v; wantLoggedIn=%v", logged_in_, true);
    } else {
      logf_("[v1] authRoutine: loggedIn=%v; goal=nil paused=%v", logged_in_, paused_);
    }
    // With no goal, the loop clears its health error and sleeps until the auth context is renewed
    // by Login, Logout, a pause or Shutdown.
    if (!goal) {
      opts_.HealthTracker.SetAuthRoutineInError(util::Error());
      co_await ctx.Wait();
      logf_("[v1] authRoutine: context done.");
      continue;
    }
    url_to_visit_ = goal->url;
    // A goal without a URL starts registration with TryLogin. A goal with a URL waits for the user
    // to finish at that URL.
    const char* step = goal->url.empty() ? "TryLogin" : "WaitLoginURL";
    util::Result<std::string> url = util::Error::New("not run");
    if (goal->url.empty()) {
      url = co_await direct_->TryLogin(ctx, goal->flags);
    } else {
      url = co_await direct_->WaitLoginURL(ctx, goal->url);
    }
    if (!url) {
      const util::Error err = url.error();
      opts_.HealthTracker.SetAuthRoutineInError(err);
      logf_("[v1] %s: %v", step, err);
      // A failure caused by cancelling the context is not reported to the observer.
      if (!ctx.Done()) SendStatus("authRoutine-report", err, "", nullptr);
      if (auto wait = RateLimitWait(err)) {
        co_await WaitRetryAfter(ctx, "authRoutine", err, *wait);
      } else {
        co_await auth_backoff_.BackOff(ctx, err);
      }
      continue;
    }
    // A non-empty URL means the user must visit it. The goal is replaced by a copy holding the
    // URL, so the next pass calls WaitLoginURL. Getting back the same URL already held backs off
    // instead of looping at once.
    if (!url->empty()) {
      url_to_visit_ = *url;
      if (login_goal_ == goal) {
        auto next = std::make_shared<LoginGoal>(*goal);
        next->url = *url;
        login_goal_ = next;
      }
      SendStatus("authRoutine-url", util::Error(), *url, nullptr);
      if (*url == goal->url) {
        co_await auth_backoff_.BackOff(ctx, util::Error::New("login URL not changing"));
      } else {
        auth_backoff_.Reset();
      }
      continue;
    }
    // An empty URL means login succeeded. If a newer Login replaced the goal meanwhile, it is left
    // for the next pass, and only the backoff is reset.
    opts_.HealthTracker.SetAuthRoutineInError(util::Error());
    if (login_goal_ == goal) {
      url_to_visit_.clear();
      logged_in_ = true;
      login_goal_.reset();
      SendStatus("authRoutine-success", util::Error(), "", nullptr);
      RestartMap();
    }
    auth_backoff_.Reset();
  }
}

asio::awaitable<void> Auto::MapRoutine() {
  while (!closed_) {
    if (!co_await WaitUnpause("mapRoutine")) break;
    logf_("[v1] mapRoutine: loggedIn=%v", logged_in_);
    const util::Context ctx = map_ctx_;
    // Until logged in, the map loop idles on the map context, which RestartMap, Login, Logout or a
    // pause renews or cancels.
    if (!logged_in_) {
      in_map_poll_ = false;
      co_await ctx.Wait();
      logf_("[v1] mapRoutine: context done.");
      continue;
    }
    opts_.HealthTracker.SetOutOfPollNetMap();
    NetmapUpdater* consumer = &consumer_;
    controlknobs::Knobs* knobs = opts_.ControlKnobs;
    // Each poll gets a fresh SessionAdapter wired to consumer_. MapConsumer sets in_map_poll_ when
    // the first full map arrives.
    NewMapSession new_session = [consumer, knobs, compile = opts_.CompilePacketFilter](MapSessionParams params) {
      return std::make_unique<SessionAdapter>(consumer, knobs, compile, std::move(params));
    };
    const util::Error err = co_await direct_->PollNetMap(ctx, std::move(new_session));
    opts_.HealthTracker.SetOutOfPollNetMap();
    in_map_poll_ = false;
    // A pause cancels the poll on purpose, so its error is neither backed off nor reported; the
    // loop goes back to WaitUnpause.
    if (paused_) {
      map_backoff_.Reset();
      logf_("mapRoutine: paused");
      continue;
    }
    // A rate-limit error skips the backoff and instead waits the server's time after reporting.
    // Any other error backs off first, then is logged and reported.
    const auto wait = RateLimitWait(err);
    if (!wait) co_await map_backoff_.BackOff(ctx, err);
    logf_("[v1] %s: %v", "PollNetMap", err);
    if (!ctx.Done()) SendStatus("mapRoutine1", util::Errorf("PollNetMap: %w", err), "", nullptr);
    if (wait) co_await WaitRetryAfter(ctx, "mapRoutine", err, *wait);
  }
}

asio::awaitable<void> Auto::UpdateRoutine() {
  int64_t last_sent = 0;
  while (!closed_) {
    if (!co_await WaitUnpause("updateRoutine")) break;
    const util::Context ctx = map_ctx_;
    // The generation is read before the send. A change made during SendUpdate therefore leaves
    // last_update_gen_ ahead of last_sent, and another round follows. A failed send keeps
    // last_sent, so the same generation is retried.
    const int64_t gen = last_update_gen_;
    if (logged_in_ && gen > 0 && gen != last_sent) {
      const auto start = steady_clock::now();
      const util::Error err = co_await direct_->SendUpdate(ctx);
      if (err) {
        if (!ctx.Done()) logf_("lite map update error after %v: %v", steady_clock::now() - start, err);
        if (auto wait = RateLimitWait(err)) {
          co_await WaitRetryAfter(ctx, "updateRoutine", err, *wait);
        } else {
          co_await update_backoff_.BackOff(ctx, err);
        }
        continue;
      }
      update_backoff_.Reset();
      logf_("[v1] successful lite map update in %v", steady_clock::now() - start);
      last_sent = gen;
      continue;
    }
    (void)co_await update_event_.Wait(&ctx);
  }
}

// Runs queued callbacks in order. After queue_closed_ it still drains what is queued before
// leaving, though Deliver drops statuses once closed_ is set.
asio::awaitable<void> Auto::ObserverQueue() {
  for (;;) {
    while (!queue_.empty()) {
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      fn();
    }
    if (queue_closed_) break;
    (void)co_await queue_ready_.Wait();
  }
  queue_running_ = false;
  queue_done_.Set();
}

// LoggedIn is reported only when no login goal is pending. A map and Persist are attached only
// while logged in and polling. last_status_ records the newest queued status for Deliver's skip
// check.
void Auto::SendStatus(const char* who, util::Error err, std::string url,
                      std::shared_ptr<const netmap::NetworkMap> nm) {
  if (closed_) return;
  logf_("[v1] sendStatus: %s: loggedIn=%v inMapPoll=%v", who, logged_in_, in_map_poll_);
  auto s = std::make_shared<Status>();
  s->Err = std::move(err);
  s->URL = std::move(url);
  s->LoggedIn = logged_in_ && !login_goal_;
  s->InMapPoll = in_map_poll_;
  if (nm && logged_in_ && in_map_poll_) {
    s->NetMap = std::move(nm);
    s->Persist = direct_->GetPersist();
  }
  if (!opts_.Observer) return;
  std::shared_ptr<const Status> status = s;
  last_status_ = status;
  CountMetric("controlclient_auto_status_queued");
  queue_.push_back([this, status] { Deliver(status); });
  queue_ready_.Set();
}

// Statuses that CanSkipStatus lets go in favour of the newest queued one are dropped, unless the
// DisableSkipStatusQueue knob is set. Clearing last_status_ after delivering it stops later
// statuses being compared with one already delivered.
void Auto::Deliver(const std::shared_ptr<const Status>& status) {
  if (closed_) return;
  if (last_status_ && CanSkipStatus(*status, *last_status_)) {
    CountMetric("controlclient_auto_status_queue_skippable");
    if (!opts_.ControlKnobs || !opts_.ControlKnobs->DisableSkipStatusQueue.load()) {
      CountMetric("controlclient_auto_status_queue_skipped");
      return;
    }
  }
  opts_.Observer->SetControlClientStatus(this, *status);
  if (last_status_ == status) last_status_.reset();
}

// A full map means the poll works: in_map_poll_ is set and the map backoff reset. The key expiry
// is recorded, or a zero time for a null map. A status carrying the map is queued only when logged
// in.
void Auto::MapConsumer::UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) {
  Auto& a = *auto_;
  a.in_map_poll_ = true;
  a.expiry_ = nm ? nm->SelfNode.KeyExpiry : util::Time();
  a.logf_("[v1] mapRoutine: netmap received: loggedIn=%v inMapPoll=true", a.logged_in_);
  a.map_backoff_.Reset();
  if (a.logged_in_) a.SendStatus("mapRoutine-got-netmap", util::Error(), "", std::move(nm));
}

// The optional operations go straight to the observer, which keeps them in
// order with the statuses only while nothing is waiting in the queue; a
// refusal makes the session send a full map through the queue instead.
bool Auto::MapConsumer::CanPassOn(bool offered) const {
  const Auto& a = *auto_;
  return offered && a.logged_in_ && a.in_map_poll_ && !a.closed_ && a.queue_.empty();
}

// The observer's update runs only when it exists, offers the operation and CanPassOn holds. Any
// false sends the session back to a full map.
bool Auto::MapConsumer::UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& mutations) {
  Observer* o = auto_->opts_.Observer;
  return o && CanPassOn(o->OffersNetmapDelta()) && o->UpdateNetmapDelta(mutations);
}

bool Auto::MapConsumer::UpdatePacketFilter(const std::vector<lantcfg::FilterRule>& rules,
                                           const netmap::CompiledFilter& compiled) {
  Observer* o = auto_->opts_.Observer;
  return o && CanPassOn(o->OffersPacketFilter()) && o->UpdatePacketFilter(rules, compiled);
}

bool Auto::MapConsumer::UpdateUserProfiles(const std::map<lantcfg::UserID, lantcfg::UserProfile>& profiles) {
  Observer* o = auto_->opts_.Observer;
  return o && CanPassOn(o->OffersUserProfiles()) && o->UpdateUserProfiles(profiles);
}

// Logged out with no goal, or with a goal waiting on the user at a URL, gives true. A fresh goal
// without a URL gives false, since TryLogin can still proceed.
bool Auto::AuthCantContinue() const { return !logged_in_ && (!login_goal_ || !login_goal_->url.empty()); }

// The new goal replaces any older one. Renewing the map context stops the current poll, and
// renewing the auth context wakes the login loop to take the goal.
void Auto::Login(LoginFlags flags) {
  logf_("client.Login(%v)", static_cast<unsigned>(flags));
  if (closed_) return;
  want_logged_in_ = true;
  auto goal = std::make_shared<LoginGoal>();
  goal->flags = flags;
  login_goal_ = goal;
  RenewMapContext();
  RenewAuthContext();
}

// The goal is cleared even when the client is closed. If Direct's logout fails, its error is
// returned with logged_in_ unchanged. On success, the renewed contexts send both loops to their
// idle waits.
asio::awaitable<util::Error> Auto::Logout(util::Context ctx) {
  logf_("client.Logout()");
  want_logged_in_ = false;
  login_goal_.reset();
  if (closed_) co_return util::Error::New("client closed");
  if (auto err = co_await direct_->TryLogout(ctx)) co_return err;
  logged_in_ = false;
  RenewAuthContext();
  RenewMapContext();
  SendStatus("authRoutine-wantout", util::Error(), "", nullptr);
  co_return util::Error();
}

// Pausing cancels both contexts, so requests in flight stop and the loops park in WaitUnpause.
// Unpausing releases every parked waiter with true.
void Auto::SetPaused(bool paused) {
  if (paused == paused_ || closed_) return;
  logf_("setPaused(%v)", paused);
  paused_ = paused;
  if (paused) {
    RenewAuthContext();
    RenewMapContext();
    return;
  }
  for (auto& w : std::exchange(unpause_waiters_, {})) {
    w->result = true;
    w->event.Set();
  }
}

// Each setter asks for an update only when Direct reports that the value changed.
// SetDiscoPublicKey always asks.
void Auto::SetHostinfo(const lantcfg::Hostinfo& hostinfo) {
  if (direct_->SetHostinfo(hostinfo)) UpdateControl();
}
void Auto::SetNetInfo(const lantcfg::NetInfo& netinfo) {
  if (direct_->SetNetInfo(netinfo)) UpdateControl();
}
void Auto::SetLKAHead(const std::string& head) {
  if (direct_->SetLKAHead(head)) UpdateControl();
}
void Auto::UpdateEndpoints(const std::vector<lantcfg::Endpoint>& endpoints) {
  if (direct_->SetEndpoints(endpoints)) UpdateControl();
}
void Auto::SetIPForwardingBroken(bool broken) {
  if (direct_->SetIPForwardingBroken(broken)) UpdateControl();
}
void Auto::SetDiscoPublicKey(const key::DiscoPublic& key) {
  direct_->SetDiscoPublicKey(key);
  UpdateControl();
}

// closed_ is set before anything wakes, so every loop exits on its next check. Unpause waiters get
// false. The loops are awaited only if they were started. Direct is closed after they end. keep
// holds Auto alive across the awaits even if the caller drops its reference.
asio::awaitable<void> Auto::Shutdown() {
  if (closed_) co_return;
  auto keep = shared_from_this();
  logf_("client.Shutdown ...");
  closed_ = true;
  queue_closed_ = true;
  queue_ready_.Set();
  auth_ctx_.Cancel();
  map_ctx_.Cancel();
  for (auto& w : std::exchange(unpause_waiters_, {})) {
    w->result = false;
    w->event.Set();
  }
  if (opts_.Shutdown) opts_.Shutdown();
  while (started_ && running_loops_ > 0) (void)co_await loops_done_.Wait();
  direct_->Close().IgnoreError();
  if (queue_running_) {
    util::Context limit = root_.WithTimeout(seconds(5));
    (void)co_await queue_done_.Wait(&limit);
    limit.Cancel();
  }
  logf_("Client.Shutdown done.");
}

}  // namespace controlclient
