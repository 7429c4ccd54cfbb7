/*
 * Tests for the bus and its queue. Each BusTest body runs as a task on a fresh io_context and
 * fails if it takes over 10s. Bus warnings go to log_ under a mutex, where tests can read them
 * back. The cases cover: ordering with publishers on the loop and on threads; routing by exact
 * type; closing subscribers, clients and the bus; aborts on misuse; slow-subscriber warnings; the
 * close grace for callbacks; and waiting for a Monitor task.
 */
#include "util/eventbus/eventbus.h"

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/co_assert.h"
#include "testing/loop.h"

namespace eventbus {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using brimtest::RunLoop;
using brimtest::Sleep;
using brimtest::WaitUntil;

struct Numbered {
  int source = -1;
  int seq = -1;
};
struct Other {
  std::string text;
};
struct Unheard {};

// The received value, or an empty one (which fails the comparison) when none came.
template <class T>
T OrEmpty(const std::optional<T>& v) {
  // A default T carries -1 or empty fields, which no expected value matches, so a missing event
  // fails the comparison instead of crashing.
  return v.value_or(T{});
}

// Runs one test body as a task on a fresh loop and fails when it hangs.
class BusTest : public ::testing::Test {
 protected:
  void Run(std::function<asio::awaitable<void>()> body) { RunLoop(io_, std::move(body), 10s); }

  std::shared_ptr<Bus> NewBus(std::chrono::nanoseconds slowWarning = 5s, std::chrono::nanoseconds closeGrace = 25s) {
    Options options;
    options.SlowWarning = slowWarning;
    options.CloseGrace = closeGrace;
    // Captures every bus warning so tests can match its text.
    options.Logf = util::Logf([this](std::string_view line) {
      std::lock_guard lock(logMu_);
      log_.emplace_back(line);
    });
    return Bus::NewWithOptions(io_.get_executor(), std::move(options));
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(logMu_);
    return log_;
  }

  asio::io_context io_;
  std::mutex logMu_;
  std::vector<std::string> log_;
};

TEST(QueueTest, BoundedAddDropAndReuse) {
  // Trace: three adds fill the store, and Drop moves start to 1. Add(4) finds the store at
  // capacity with start above 0, so it moves 2 and 3 to the front, shrinks to two, resets start,
  // then appends 4.
  queue<int> q(3);
  EXPECT_TRUE(q.Add(1));
  EXPECT_TRUE(q.Add(2));
  EXPECT_TRUE(q.Add(3));
  EXPECT_TRUE(q.Full());
  EXPECT_FALSE(q.Add(4));
  q.Drop();
  EXPECT_EQ(q.StartForTest(), 1u);
  // The store is full but its head moved on: the live entries slide forward.
  EXPECT_TRUE(q.Add(4));
  EXPECT_EQ(q.StartForTest(), 0u);
  EXPECT_THAT(q.Snapshot(), ElementsAre(2, 3, 4));
  q.Drop();
  q.Drop();
  q.Drop();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.StartForTest(), 0u);
}

TEST(QueueTest, DropReleasesTheHead) {
  queue<std::shared_ptr<int>> q;
  auto value = std::make_shared<int>(7);
  q.Add(value);
  q.Add(std::make_shared<int>(8));
  q.Drop();
  // Drop overwrites the slot with an empty pointer, so the count falls to 1 although the slot
  // stays in the store.
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_EQ(*q.Peek(), 8);
}

// Publishing tasks on the loop and publishing threads all feed one topic;
// every subscriber must see each source's events in order, and all
// subscribers the same overall order.
TEST_F(BusTest, PublicationOrderUnderConcurrentPublishers) {
  static constexpr int kTasks = 3, kThreads = 2, kPerSource = 300;
  // Five sources of 300 events give 1500 events in all.
  static constexpr int kTotal = (kTasks + kThreads) * kPerSource;
  auto bus = NewBus();
  auto receiverClient = bus->Client("receiver");
  auto funcClient = bus->Client("callback");
  auto sub = receiverClient->Subscribe<Numbered>();
  std::vector<std::pair<int, int>> viaFunc;
  auto subFunc = funcClient->SubscribeFunc<Numbered>([&](const Numbered& n) { viaFunc.emplace_back(n.source, n.seq); });

  Run([&]() -> asio::awaitable<void> {
    auto publisherClient = bus->Client("publisher");
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(io_, [&, t, pub = publisherClient->Publish<Numbered>()]() -> asio::awaitable<void> {
        for (int i = 0; i < kPerSource; ++i) {
          pub->Publish(Numbered{t, i});
          // Every seventh event yields to the loop, so task publishers interleave with each other
          // and with the router.
          if (i % 7 == 0) co_await asio::post(io_, asio::use_awaitable);
        }
      }, asio::detached);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      auto pub = publisherClient->Publish<Numbered>();
      threads.emplace_back([pub, source = kTasks + t] {
        for (int i = 0; i < kPerSource; ++i) pub->Publish(Numbered{source, i});
      });
    }

    std::vector<std::pair<int, int>> received;
    std::map<int, int> next;
    while (static_cast<int>(received.size()) < kTotal) {
      auto n = co_await sub->Receive();
      EXPECT_TRUE(n.has_value());
      if (!n) break;
      // next[source] starts at 0, so each source must arrive as 0, 1, 2 and so on, with no gap or
      // repeat.
      EXPECT_EQ(n->seq, next[n->source]++) << "source " << n->source;
      received.emplace_back(n->source, n->seq);
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(co_await WaitUntil([&] { return static_cast<int>(viaFunc.size()) >= kTotal; }));
    // The callback client must see exactly the same overall order as the receiving client.
    EXPECT_EQ(viaFunc, received);
    co_await bus->Close();
  });
}

// One client's subscribers share its delivery task, so the client sees its
// events in publication order across types; values of a type nobody
// subscribes to vanish without holding anything up.
TEST_F(BusTest, RoutesByExactTypeAndDropsUnheardEvents) {
  auto bus = NewBus();
  auto client = bus->Client("c");
  auto numbers = client->Subscribe<Numbered>();
  auto others = client->Subscribe<Other>();
  Run([&]() -> asio::awaitable<void> {
    auto pub = bus->Client("p");
    auto unheard = pub->Publish<Unheard>();
    auto pubOther = pub->Publish<Other>();
    auto pubNumber = pub->Publish<Numbered>();
    // Nobody subscribes to Unheard, so the router drops it and delivery goes on.
    unheard->Publish({});
    pubOther->Publish({"first"});
    pubNumber->Publish({0, 1});
    unheard->Publish({});
    pubOther->Publish({"second"});
    // Receives must follow publication order. The client's delivery task waits on "first" until
    // others takes it, so awaiting numbers first would hang.
    auto got1 = co_await others->Receive();
    EXPECT_EQ(OrEmpty(got1).text, "first");
    auto got2 = co_await numbers->Receive();
    EXPECT_EQ(OrEmpty(got2).seq, 1);
    auto got3 = co_await others->Receive();
    EXPECT_EQ(OrEmpty(got3).text, "second");
    co_await bus->Close();
  });
}

TEST_F(BusTest, ClosingASubscriberEndsItsReceivesAndItsDeliveries) {
  auto bus = NewBus();
  auto client = bus->Client("c");
  auto numbers = client->Subscribe<Numbered>();
  auto others = client->Subscribe<Other>();
  Run([&]() -> asio::awaitable<void> {
    auto pub = bus->Client("p");
    auto pubNumber = pub->Publish<Numbered>();
    auto pubOther = pub->Publish<Other>();
    bool ended = false;
    asio::co_spawn(io_, [&]() -> asio::awaitable<void> {
      // Blocks until numbers is closed; the close makes Receive return empty.
      auto got4 = co_await numbers->Receive();
      EXPECT_FALSE(got4.has_value());
      ended = true;
    }, asio::detached);
    co_await Sleep(5ms);
    numbers->Close();
    co_await numbers->Done();
    co_await Sleep(5ms);
    EXPECT_TRUE(ended);
    // Events of the closed subscriber's type no longer block the client.
    pubNumber->Publish({0, 1});
    pubOther->Publish({"after"});
    auto got5 = co_await others->Receive();
    EXPECT_EQ(OrEmpty(got5).text, "after");
    EXPECT_FALSE(client->IsClosed());
    co_await bus->Close();
  });
}

TEST_F(BusTest, ClosingAClientClosesItsSubscribersAndPublishers) {
  auto bus = NewBus();
  auto client = bus->Client("c");
  auto listener = bus->Client("l");
  auto heard = listener->Subscribe<Numbered>();
  auto mine = client->Subscribe<Other>();
  auto pub = client->Publish<Numbered>();
  Run([&]() -> asio::awaitable<void> {
    pub->Publish({0, 1});
    auto got6 = co_await heard->Receive();
    EXPECT_EQ(OrEmpty(got6).seq, 1);
    client->Close();
    // Done completes only after the client's publishers and subscribers are closed, which the next
    // checks rely on.
    co_await client->Done();
    EXPECT_TRUE(pub->IsClosed());
    EXPECT_TRUE(mine->IsClosed());
    auto got7 = co_await mine->Receive();
    EXPECT_FALSE(got7.has_value());
    // A closed publisher returns without publishing, so the next event heard is seq 3 from another
    // client.
    pub->Publish({0, 2});  // a closed publisher drops it
    auto other = bus->Client("o")->Publish<Numbered>();
    other->Publish({1, 3});
    auto got8 = co_await heard->Receive();
    EXPECT_EQ(OrEmpty(got8).seq, 3);
    co_await bus->Close();
    // Closing the bus closed the listening client too, so its subscriber's Receive now ends empty.
    EXPECT_TRUE(listener->IsClosed());
    auto got9 = co_await heard->Receive();
    EXPECT_FALSE(got9.has_value());
  });
}

TEST_F(BusTest, ProgrammingErrorsAbort) {
  auto bus = NewBus();
  auto closed = bus->Client("closed");
  closed->Close();
  // Each death check runs in a child process, so the parent's client is unchanged between checks.
  EXPECT_DEATH(closed->Publish<Numbered>(), "cannot Publish on a closed client");
  EXPECT_DEATH(closed->Subscribe<Numbered>(), "cannot Subscribe on a closed client");
  EXPECT_DEATH(closed->SubscribeFunc<Numbered>([](const Numbered&) {}), "cannot SubscribeFunc on a closed client");
  auto client = bus->Client("twice");
  auto first = client->Subscribe<Numbered>();
  // The duplicate check spans both kinds of subscription: a SubscribeFunc after Subscribe of the
  // same type aborts.
  EXPECT_DEATH(client->SubscribeFunc<Numbered>([](const Numbered&) {}),
               "double subscription for event eventbus::.*Numbered");
  Run([&]() -> asio::awaitable<void> { co_await bus->Close(); });
}

// A subscriber that does not take its event is reported every interval and
// holds back later events of its client; they all arrive once it receives.
TEST_F(BusTest, SlowSubscriberIsReportedAndStallsItsClient) {
  // A 20ms warning interval; the 70ms sleep below allows firings at about 20, 40 and 60ms, hence
  // at least two lines.
  auto bus = NewBus(20ms);
  auto client = bus->Client("slow");
  auto sub = client->Subscribe<Numbered>();
  Run([&]() -> asio::awaitable<void> {
    auto pub = bus->Client("p")->Publish<Numbered>();
    pub->Publish({0, 1});
    // Seq 2 stays queued behind seq 1, which the subscriber has not taken.
    pub->Publish({0, 2});
    co_await Sleep(70ms);
    auto log = Log();
    EXPECT_GE(log.size(), 2u);
    EXPECT_THAT(log.empty() ? "" : log[0], ::testing::MatchesRegex("subscriber for eventbus::.*Numbered is slow \\(.+ms elapsed\\)"));
    auto got10 = co_await sub->Receive();
    EXPECT_EQ(OrEmpty(got10).seq, 1);
    auto got11 = co_await sub->Receive();
    EXPECT_EQ(OrEmpty(got11).seq, 2);
    co_await bus->Close();
  });
}

// Closing the bus while a callback hangs gives up on it after the grace
// period instead of waiting forever.
TEST_F(BusTest, CloseGivesUpOnAHangingCallback) {
  // The one-hour warning interval keeps slow lines out of the log, leaving only the give-up line
  // after the 30ms grace.
  auto bus = NewBus(1h, 30ms);
  auto client = bus->Client("hang");
  bool started = false;
  auto sub = client->SubscribeFunc<Numbered>([&](const Numbered&) -> asio::awaitable<void> {
    started = true;
    asio::steady_timer forever(io_, 1h);
    co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
  });
  Run([&]() -> asio::awaitable<void> {
    bus->Client("p")->Publish<Numbered>()->Publish({0, 1});
    CO_ASSERT_TRUE(co_await WaitUntil([&] { return started; }));
    // Close waits out the 30ms grace for the parked callback, logs that it gives up, then goes on
    // closing.
    co_await bus->Close();
    EXPECT_TRUE(client->IsClosed());
    EXPECT_THAT(Log(), ElementsAre(::testing::MatchesRegex(
                           "giving up on subscriber for eventbus::.*Numbered after .+s at close")));
  });
  io_.stop();  // the abandoned callback stays parked on its timer
}

// A callback that finishes within the grace period is waited for.
TEST_F(BusTest, CloseWaitsForARunningCallback) {
  // The 20ms callback finishes well inside the 5s grace, so Close waits for it and logs nothing.
  auto bus = NewBus(5s, 5s);
  auto client = bus->Client("short");
  bool finished = false;
  auto sub = client->SubscribeFunc<Numbered>([&](const Numbered&) -> asio::awaitable<void> {
    asio::steady_timer t(io_, 20ms);
    co_await t.async_wait(asio::use_awaitable);
    finished = true;
  });
  Run([&]() -> asio::awaitable<void> {
    bus->Client("p")->Publish<Numbered>()->Publish({0, 1});
    // Lets the callback start before Close begins.
    co_await Sleep(5ms);
    co_await bus->Close();
    EXPECT_TRUE(finished);
    EXPECT_TRUE(Log().empty());
  });
}

TEST_F(BusTest, MonitorCloseWaitsForItsTask) {
  auto bus = NewBus();
  auto client = bus->Client("m");
  auto sub = client->Subscribe<Numbered>();
  std::vector<int> seen;
  auto monitor = client->Monitor([&](std::shared_ptr<Client>) -> asio::awaitable<void> {
    for (;;) {
      auto n = co_await sub->Receive();
      // Receive returns empty once the client's close has closed this subscriber, which ends the
      // loop and lets the task return.
      if (!n) break;
      seen.push_back(n->seq);
    }
  });
  Run([&]() -> asio::awaitable<void> {
    auto pub = bus->Client("p")->Publish<Numbered>();
    pub->Publish({0, 1});
    pub->Publish({0, 2});
    CO_ASSERT_TRUE(co_await WaitUntil([&] { return seen.size() >= 2; }));
    client->Close();
    // Completes only after the monitor task has returned.
    co_await monitor.Close();
    EXPECT_THAT(seen, ElementsAre(1, 2));
    co_await bus->Close();
  });
}

}  // namespace
}  // namespace eventbus
