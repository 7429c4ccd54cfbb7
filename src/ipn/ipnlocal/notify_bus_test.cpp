/*
 * Tests NotifyBus on one io_context that each test drives by hand. Watcher spawns one
 * WatchNotificationsAs coroutine and records what its consumer receives and whether the watch
 * ended. Poll runs only the handlers that are ready, so a test can step the loop between
 * publishing and checking. The cases cover dropping a stalled watcher, the in-process exemption,
 * refused options, the first notification and its session ID, key stripping in prefs, tailoring by
 * option and by actor, and ending a watch by context or by consumer.
 */
#include "ipn/ipnlocal/notify_bus.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "ipn/prefs.h"

namespace ipnlocal {
namespace {

// Gives each notification a numbered payload, so tests can check both order and content.
ipn::Notify EngineNotify(int n) {
  ipn::Notify notify;
  notify.Engine = ipn::EngineStatus{.RBytes = n};
  return notify;
}

// One watch on the bus, recording what it receives.
struct Watcher {
  std::vector<ipn::Notify> got;
  bool ended = false;

  void Start(asio::io_context& io, NotifyBus& bus, util::Context ctx, ipn::NotifyWatchOpt mask,
             NotifyBus::Consumer consume = {}, WatchHooks hooks = {}, ActorID actor = {}) {
    // The default consumer records every notification and never asks to stop.
    if (!consume) consume = [this](const ipn::Notify& n) -> asio::awaitable<bool> {
      got.push_back(n);
      co_return true;
    };
    asio::co_spawn(
        io,
        [&bus, ctx, mask, consume, hooks, actor, this]() -> asio::awaitable<void> {
          co_await bus.WatchNotificationsAs(ctx, actor, mask, hooks, consume);
          // Set only once WatchNotificationsAs has returned, that is, once the watch has ended.
          ended = true;
        },
        asio::detached);
  }
};

class NotifyBusTest : public ::testing::Test {
 protected:
  asio::io_context io;
  util::Context ctx = util::Context::Background(io.get_executor());
  // Every delivered notification is expected to carry this version.
  NotifyBus bus{"1.2.3-test"};

  // Runs what is ready; the loop may have run out of work before.
  void Poll() {
    io.restart();
    io.poll();
  }
};

TEST_F(NotifyBusTest, SlowConsumerIsDroppedWithAFinalMessageWhileOthersKeepReceiving) {
  Watcher slow, fast;
  // This timer never fires on its own; cancelling it releases a stalled consumer.
  asio::steady_timer stuck(io, asio::steady_timer::time_point::max());
  // The slow watcher takes its first notification and then hangs, like a
  // local API client that stopped reading its connection.
  util::Context watching = ctx.WithCancel();
  slow.Start(io, bus, watching, 0, [&](const ipn::Notify& n) -> asio::awaitable<bool> {
    slow.got.push_back(n);
    // as_tuple keeps the cancellation from throwing out of the consumer.
    if (slow.got.size() == 1) co_await stuck.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  });
  fast.Start(io, bus, watching, 0);
  Poll();
  // Both watches must be registered before anything is published.
  ASSERT_EQ(bus.NumWatches(), 2u);

  constexpr int kSent = 300;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < kSent; i++) {
          bus.SendTo(Recipient::All(), EngineNotify(i));
          // Yielding after each send lets the fast watcher drain its queue, while the stalled slow
          // one keeps filling.
          co_await asio::post(io, asio::use_awaitable);  // lets the watchers run
        }
        // By this point the slow watch has been dropped and only the fast one remains.
        EXPECT_EQ(bus.NumWatches(), 1u);
        stuck.cancel();
        // A few loop turns let the released slow consumer read its final message before the
        // watches are cancelled.
        for (int i = 0; i < 10; i++) co_await asio::post(io, asio::use_awaitable);
        watching.Cancel();
      },
      asio::detached);
  // run returns once the watches are cancelled and every coroutine has finished.
  io.run();

  ASSERT_EQ(fast.got.size(), size_t{kSent});
  for (int i = 0; i < kSent; i++) {
    EXPECT_EQ(fast.got[i].Engine->RBytes, i);
    EXPECT_EQ(fast.got[i].Version, "1.2.3-test");
  }
  // One notification taken, 128 queued behind it, the next one overflows:
  // the queue is emptied and only the final message is left.
  ASSERT_EQ(slow.got.size(), 2u);
  EXPECT_EQ(slow.got[0].Engine->RBytes, 0);
  EXPECT_EQ(slow.got[1].ErrMessage, "IPN bus consumer fell behind; closing watch");
  EXPECT_FALSE(slow.got[1].Engine);
  EXPECT_TRUE(slow.ended);
}

TEST_F(NotifyBusTest, InProcessWatcherIsNeverDropped) {
  Watcher w;
  asio::steady_timer stuck(io, asio::steady_timer::time_point::max());
  w.Start(io, bus, ctx, ipn::NotifyInProcessNoDisconnect, [&](const ipn::Notify& n) -> asio::awaitable<bool> {
    w.got.push_back(n);
    if (w.got.size() == 1) co_await stuck.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  });
  Poll();
  bus.SendTo(Recipient::All(), EngineNotify(0));
  Poll();
  // 199 more are sent while the consumer is stalled, well past the bounded queue, to show that
  // Push keeps them all.
  for (int i = 1; i < 200; i++) bus.SendTo(Recipient::All(), EngineNotify(i));
  stuck.cancel();
  Poll();
  // All 200 arrive once the stall ends, and the watch is still registered.
  EXPECT_EQ(w.got.size(), 200u);
  EXPECT_EQ(bus.NumWatches(), 1u);
}

TEST_F(NotifyBusTest, RefusedOptionsGetOneMessageAndNoWatch) {
  struct Case {
    ipn::NotifyWatchOpt mask;
    std::string message;
  } cases[] = {
      {ipn::NotifyInitialNetMap,
       "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from NotifyInitialStatus instead"},
      {ipn::NotifyRateLimit | ipn::NotifyInitialState,
       "the NotifyRateLimit IPN bus subscription bit is no longer supported"},
  };
  for (const auto& c : cases) {
    Watcher w;
    // The bus is shared across cases, so a watch left registered by one case would show up in
    // NumWatches.
    w.Start(io, bus, ctx, c.mask);
    Poll();
    // Published after the refusal; the single message received must be the refusal and not this
    // one.
    bus.SendTo(Recipient::All(), EngineNotify(1));
    Poll();
    ASSERT_EQ(w.got.size(), 1u);
    EXPECT_EQ(w.got[0].ErrMessage, c.message);
    EXPECT_TRUE(w.ended);
    EXPECT_EQ(bus.NumWatches(), 0u);
  }
}

TEST_F(NotifyBusTest, FirstNotificationFollowsRegistrationAndCarriesTheSessionID) {
  Watcher with_initial, without;
  std::vector<std::string> order;
  WatchHooks hooks{
      .initial = [&](ipn::NotifyWatchOpt mask) {
        // The hook receives the watch's own mask.
        EXPECT_EQ(mask, ipn::NotifyInitialState);
        ipn::Notify n;
        n.State = ipn::State::NeedsLogin;
        n.BrowseToURL = "https://login.example/a";
        return n;
      },
      .on_watch_added = [&] { order.push_back("added:" + std::to_string(bus.NumWatches())); },
      .poll_engine = {},
  };
  with_initial.Start(io, bus, ctx, ipn::NotifyInitialState, {}, hooks);
  // Options without an initial bit get no first notification.
  without.Start(io, bus, ctx, ipn::NotifyInitialHealthState, {}, hooks);
  Poll();

  // Each hook ran once and saw its own watch already counted: first 1, then 2.
  EXPECT_EQ(order, (std::vector<std::string>{"added:1", "added:2"}));
  ASSERT_EQ(with_initial.got.size(), 1u);
  const auto& first = with_initial.got[0];
  EXPECT_EQ(first.State, ipn::State::NeedsLogin);
  EXPECT_EQ(first.BrowseToURL, "https://login.example/a");
  EXPECT_EQ(first.Version, "1.2.3-test");
  // Sixteen lowercase hex digits, the form NewWatchID produces from eight random bytes.
  EXPECT_EQ(first.SessionID.size(), 16u);
  EXPECT_EQ(first.SessionID.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(without.got.empty());
}

TEST_F(NotifyBusTest, PublishedPrefsNeverCarryPrivateKeys) {
  auto prefs = std::make_shared<ipn::Prefs>(ipn::NewPrefs());
  prefs->Hostname = "box";
  auto& identity = prefs->Config.emplace();
  // Every private field is given a value, so the test can see each one cleared on the way out.
  identity.PrivateNodeKey = key::NewNode();
  identity.OldPrivateNodeKey = key::NewNode();
  identity.NetworkLockKey = key::NewNLPrivate();
  identity.AttestationKey = {R"({"k":1})"};

  Watcher w;
  WatchHooks hooks;
  hooks.initial = [&](ipn::NotifyWatchOpt) {
    ipn::Notify n;
    n.Prefs = prefs;
    return n;
  };
  w.Start(io, bus, ctx, ipn::NotifyInitialPrefs, {}, hooks);
  Poll();
  ipn::Notify later;
  later.Prefs = prefs;
  // The same shared prefs go through SendTo, which checks the publish path as well as the initial
  // one.
  bus.SendTo(Recipient::All(), later);
  Poll();

  ASSERT_EQ(w.got.size(), 2u);
  for (const auto& n : w.got) {
    ASSERT_TRUE(n.Prefs && n.Prefs->Config);
    EXPECT_EQ(n.Prefs->Hostname, "box");
    EXPECT_TRUE(n.Prefs->Config->PrivateNodeKey.IsZero());
    EXPECT_TRUE(n.Prefs->Config->OldPrivateNodeKey.IsZero());
    EXPECT_TRUE(n.Prefs->Config->NetworkLockKey.IsZero());
    EXPECT_TRUE(n.Prefs->Config->AttestationKey.text.empty());
  }
  EXPECT_FALSE(prefs->Config->PrivateNodeKey.IsZero()) << "the backend's own copy keeps its keys";
}

TEST_F(NotifyBusTest, PeerChangesReachOnlyWatchesThatAskedAndActorsGetTheirOwn) {
  Watcher plain, peers, no_netmap, alice;
  plain.Start(io, bus, ctx, 0);
  peers.Start(io, bus, ctx, ipn::NotifyPeerChanges);
  // NotifyNoNetMap overrides the peer-change bit, so this watch gets no peer removals.
  no_netmap.Start(io, bus, ctx, ipn::NotifyPeerChanges | ipn::NotifyNoNetMap);
  alice.Start(io, bus, ctx, 0, {}, {}, "alice");
  Poll();

  ipn::Notify removed;
  // A notification with peer removals only: tailoring empties it for watches without
  // NotifyPeerChanges, so they receive nothing.
  removed.PeersRemoved = {7};
  bus.SendTo(Recipient::All(), removed);
  ipn::Notify mixed = removed;
  mixed.State = ipn::State::Running;
  // This one also carries State, so it still has content after tailoring and reaches every watch.
  bus.SendTo(Recipient::All(), mixed);
  // Only alice's watch is a recipient.
  bus.SendTo(Recipient::Only("alice"), EngineNotify(5));
  Poll();

  ASSERT_EQ(peers.got.size(), 2u);
  EXPECT_EQ(peers.got[0].PeersRemoved, std::vector<int64_t>{7});
  for (auto* w : {&plain, &no_netmap}) {
    ASSERT_EQ(w->got.size(), 1u);
    EXPECT_EQ(w->got[0].State, ipn::State::Running);
    EXPECT_TRUE(w->got[0].PeersRemoved.empty());
  }
  // alice's mask is 0, so she gets the mixed notification and then her own engine notification.
  ASSERT_EQ(alice.got.size(), 2u);
  EXPECT_EQ(alice.got[1].Engine->RBytes, 5);
}

TEST_F(NotifyBusTest, EndedContextOrConsumerEndsTheWatch) {
  Watcher cancelled, stopper;
  util::Context child = ctx.WithCancel();
  cancelled.Start(io, bus, child, 0);
  stopper.Start(io, bus, ctx, 0, [&](const ipn::Notify& n) -> asio::awaitable<bool> {
    stopper.got.push_back(n);
    co_return false;
  });
  Poll();
  ASSERT_EQ(bus.NumWatches(), 2u);
  // Cancelled before anything is published, so this watch receives nothing.
  child.Cancel();
  bus.SendTo(Recipient::All(), EngineNotify(1));
  bus.SendTo(Recipient::All(), EngineNotify(2));
  Poll();
  EXPECT_TRUE(cancelled.ended);
  EXPECT_TRUE(stopper.ended);
  // The consumer returned false on the first notification, so the second one is never delivered.
  EXPECT_EQ(stopper.got.size(), 1u);
  EXPECT_EQ(bus.NumWatches(), 0u);
}

}  // namespace
}  // namespace ipnlocal
