/*
 * Publishes backend notifications into per-watch queues and runs each watch as a coroutine.
 * WatchNotificationsAs registers a watch in watches_, may send it a first notification, and then
 * hands queued items to the consumer until the consumer stops. SendTo fills every matching queue
 * without waiting and drops the watches whose queue is full. A Cleanup guard cancels the engine
 * poller and unregisters the watch when its coroutine ends, unless the bus is already gone.
 */
#include "ipn/ipnlocal/notify_bus.h"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/rand.h>

#include "ipn/prefs.h"
#include "util/format.h"

namespace ipnlocal {
namespace {

constexpr auto kEnginePollInterval = std::chrono::seconds(2);

// Polls at once and then every kEnginePollInterval until ctx ends; the scope's token lets
// cancellation cut the pending wait short.
asio::awaitable<void> PollEngine(util::Context ctx, std::function<void()> poll) {
  asio::steady_timer timer(ctx.executor());
  util::CancelScope scope(ctx);
  while (!ctx.Done()) {
    poll();
    timer.expires_after(kEnginePollInterval);
    co_await timer.async_wait(scope.token());
  }
}

}  // namespace

std::optional<ipn::Notify> TailorForWatch(const ipn::Notify& n, ipn::NotifyWatchOpt mask) {
  ipn::Notify t = n;
  // NotifyNoNetMap overrides the peer bits: for example, NotifyPeerChanges|NotifyNoNetMap still
  // clears PeersChanged and PeersRemoved.
  if (!(mask & ipn::NotifyPeerChanges) || (mask & ipn::NotifyNoNetMap)) {
    t.PeersChanged.clear();
    t.PeersRemoved.clear();
  }
  if (!(mask & ipn::NotifyPeerPatches) || (mask & ipn::NotifyNoNetMap)) t.PeerChangedPatch.clear();
  if (mask & ipn::NotifyNoNetMap) t.SelfChange.reset();
  // A notification that was empty to begin with still passes; only one that tailoring emptied is
  // suppressed.
  if (n.HasContent() && !t.HasContent()) return std::nullopt;
  return t;
}

std::string NotifyBus::NewWatchID() const {
  for (;;) {
    uint8_t b[8];
    if (RAND_bytes(b, sizeof b) != 1) continue;  // the system source does not fail in practice; draw again
    std::string id;
    // Eight random bytes become sixteen lowercase hex digits; an ID that clashes with a live watch
    // draws again.
    for (uint8_t c : b) id += util::Sprintf("%02x", c);
    if (!watches_.contains(id)) return id;
  }
}

void NotifyBus::SendTo(const Recipient& to, const ipn::Notify& notify) {
  ipn::Notify n = notify;
  // The shared Prefs pointer is replaced with a key-free copy, which leaves the caller's object
  // untouched.
  if (n.Prefs) n.Prefs = std::make_shared<const ipn::Prefs>(n.Prefs->WithoutPrivateKeys());
  if (n.Version.empty()) n.Version = version_;

  // Collected first: dropping a watch changes the table.
  std::vector<std::string> fell_behind;
  for (const auto& [id, watch] : watches_) {
    // A recipient limited to one actor skips every other watch, including unowned watches whose
    // actor is empty.
    if (to.actor && *to.actor != watch->actor) continue;
    auto tailored = TailorForWatch(n, watch->mask);
    if (!tailored) continue;
    if (watch->mask & ipn::NotifyInProcessNoDisconnect) {
      // Waiting for room would stall the node's loop, on which this watcher
      // itself runs; its queue grows instead.
      watch->queue->Push(std::move(*tailored));
    } else if (!watch->queue->TryPush(std::move(*tailored))) {
      fell_behind.push_back(id);
    }
  }
  for (const auto& id : fell_behind) Drop(id);
}

void NotifyBus::Drop(const std::string& id) {
  auto it = watches_.find(id);
  if (it == watches_.end()) return;
  logf_("[v1] watch %s fell behind; dropping it", id);
  ipn::Notify last;
  last.Version = version_;
  last.ErrMessage = std::string(kFellBehindMessage);
  it->second->queue->CloseWith(std::move(last));
  // Once the entry is erased, later SendTo calls skip this watch and the coroutine's Cleanup finds
  // nothing left to remove.
  watches_.erase(it);
}

asio::awaitable<void> NotifyBus::WatchNotificationsAs(util::Context ctx, ActorID actor, ipn::NotifyWatchOpt mask,
                                                      WatchHooks hooks, Consumer fn) {
  // Refused options get a single error notification and are never registered.
  if (auto refusal = ipn::NotifyWatchOptRefusal(mask); !refusal.empty()) {
    ipn::Notify n;
    n.Version = version_;
    n.ErrMessage = std::string(refusal);
    co_await fn(n);
    co_return;
  }

  auto watch = std::make_shared<Watch>();
  watch->id = NewWatchID();
  watch->actor = std::move(actor);
  watch->mask = mask;
  watch->queue = std::make_unique<WatchQueue>(ctx.executor());

  std::optional<ipn::Notify> first;
  // The first notification is built and stripped of keys before the watch is registered, but it is
  // delivered only after on_watch_added runs.
  if ((mask & ipn::NotifyInitialBits) && hooks.initial) {
    first = hooks.initial(mask);
    if (first->Prefs) first->Prefs = std::make_shared<const ipn::Prefs>(first->Prefs->WithoutPrivateKeys());
    first->Version = version_;
    first->SessionID = watch->id;
  }
  // There is no co_await before this point, so anything published from here on is queued behind
  // the first notification.
  watches_.emplace(watch->id, watch);

  util::Context watch_ctx = ctx.WithCancel();
  struct Cleanup {
    NotifyBus* bus;
    std::weak_ptr<int> bus_alive;
    std::shared_ptr<Watch> watch;
    util::Context ctx;
    ~Cleanup() {
      ctx.Cancel();
      // When alive_ has expired the bus has been destroyed, so `bus` must not be touched.
      if (bus_alive.expired()) return;
      auto it = bus->watches_.find(watch->id);
      // Erases only its own entry, because Drop may already have removed it.
      if (it != bus->watches_.end() && it->second == watch) bus->watches_.erase(it);
    }
  } cleanup{this, alive_, watch, watch_ctx};

  if (hooks.on_watch_added) hooks.on_watch_added();
  // A consumer that stops on the first notification ends the watch before any engine poller is
  // started.
  if (first && !co_await fn(*first)) co_return;
  if ((mask & ipn::NotifyWatchEngineUpdates) && hooks.poll_engine)
    asio::co_spawn(ctx.executor(), PollEngine(watch_ctx, hooks.poll_engine), asio::detached);

  for (;;) {
    auto n = co_await watch->queue->Pop(watch_ctx);
    // An empty result or a false return from the consumer ends the loop, and Cleanup then
    // unregisters the watch.
    if (!n || !co_await fn(*n)) co_return;
  }
}

}  // namespace ipnlocal
