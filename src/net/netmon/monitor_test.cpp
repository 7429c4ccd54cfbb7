/*
 * Checks the debouncer's burst and clock-jump rules directly, then drives a Monitor built on a
 * FakeSystem through an io_context. The fixture takes the first snapshot in New, subscribes to
 * ChangeDelta on the bus, registers a callback and only then starts the monitor, so no delta can
 * be missed. Tests change the fake's snapshot, router or wall clock, fire a notice through the
 * callback the monitor handed to the fake OS monitor, and run the loop until the expected deltas
 * arrive or a timeout passes. A last test runs against the real host.
 */
#include "net/netmon/monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "testing/loop.h"

namespace netmon {
namespace {

using namespace std::chrono_literals;
using util::netip::Addr;
using util::netip::Prefix;

TEST(NetmonDebouncer, BurstOfNoticesGivesAtMostTwoEvaluations) {
  const auto t0 = Debouncer::Steady{} + 1h;
  Debouncer d(Debouncer::Wall{});
  int evaluations = 0;
  // Twenty notices within 100 ms, the loop looking after each.
  for (int i = 0; i < 20; i++) {
    const auto now = t0 + i * 5ms;
    d.Notice();
    if (d.Take(now)) evaluations++;
  }
  EXPECT_EQ(evaluations, 1);
  ASSERT_TRUE(d.Due());
  // The settle window counts from the first look at t0, not from the last notice at t0+95ms, so
  // the second look is due at t0+kSettle whatever the burst's length.
  EXPECT_EQ(*d.Due(), t0 + Debouncer::kSettle);
  EXPECT_FALSE(d.Take(t0 + 999ms));
  // At the settle time Take yields an engaged false: a look is due, and there was no clock jump.
  // With the immediate look, the twenty notices cost exactly two evaluations.
  EXPECT_EQ(d.Take(t0 + 1s), std::optional<bool>(false));
  EXPECT_FALSE(d.Due());  // the burst is absorbed
}

TEST(NetmonDebouncer, WallClockJumpForcesAnEvaluation) {
  const Debouncer::Wall w0 = std::chrono::system_clock::now();
  Debouncer d(w0);
  // A poll 15s after the last one counts as on time; the poll below comes 15s+12min after w0, so
  // the 12 minutes beyond the expected step are recorded as the jump.
  d.PollWall(w0 + 15s);  // on time
  EXPECT_FALSE(d.Due());
  EXPECT_EQ(d.Jump(), 0ns);
  d.PollWall(w0 + 15s + 12min);  // slept
  EXPECT_EQ(d.Jump(), 12min);
  // A recorded jump alone makes a look due, and Take reports it with an engaged true.
  EXPECT_EQ(d.Take(Debouncer::Steady{} + 1h), std::optional<bool>(true));
  // The jump stays recorded for the evaluation's own check, then is cleared.
  EXPECT_TRUE(d.CheckWall(w0 + 15s + 12min));
  d.ClearJump();
  // This poll is 15s after the previous one at w0+15s+12min, so it is on time and shows no new
  // jump.
  EXPECT_FALSE(d.CheckWall(w0 + 30s + 12min));
}

// A system whose snapshots, gateway and notices the test controls.
class FakeSystem {
 public:
  class OS : public OSMonitor {
   public:
    explicit OS(FakeSystem* sys) : sys_(sys) {}
    // The monitor's notice and error handlers are stored on the FakeSystem; sys_.notice stays
    // empty until the monitor starts this OS monitor, so tests fire notices only after Start.
    void Start(MessageFunc onMessage, ErrorFunc onError) override {
      sys_->notice = std::move(onMessage);
      sys_->fail = std::move(onError);
    }
    void Close() override { sys_->osClosed = true; }

   private:
    FakeSystem* sys_;
  };

  Monitor::Platform Platform() {
    Monitor::Platform p;
    // Counts every snapshot, including the one New takes, and returns stateError in place of the
    // state while that error is set.
    p.GetState = [this]() -> util::Result<State> {
      snapshots++;
      if (stateError) return stateError;
      return state;
    };
    p.LikelyHomeRouter = [this]() -> util::Result<DefaultGateway> {
      routerLookups++;
      return router;
    };
    p.NewOSMonitor = [this](boost::asio::any_io_executor, util::Logf) -> util::Result<std::unique_ptr<OSMonitor>> {
      // A null monitor returned as success, which New must turn into its own error.
      if (noOS) return std::unique_ptr<OSMonitor>();
      return std::unique_ptr<OSMonitor>(std::make_unique<OS>(this));
    };
    // Tests simulate a sleep by advancing sys_.wall; the monitor sees the jump at its next wall
    // poll or evaluation.
    p.WallNow = [this] { return wall; };
    return p;
  }

  State state;
  util::Error stateError;
  DefaultGateway router;
  Debouncer::Wall wall = std::chrono::system_clock::now();
  bool noOS = false;
  int snapshots = 0, routerLookups = 0;
  bool osClosed = false;
  OSMonitor::MessageFunc notice;
  OSMonitor::ErrorFunc fail;
};

// Two calls with the same arguments give equal States, which lets tests compare the monitor's
// snapshot with sys_.state.
State OneInterface(const std::string& cidr, const std::string& name = "eth0") {
  State st;
  Interface itf;
  itf.Index = 2;
  itf.Name = name;
  itf.Flags = FlagUp;
  st.Add(itf, {Prefix::Parse(cidr).value()});
  st.DefaultRouteInterface = name;
  return st;
}

class NetmonMonitorTest : public ::testing::Test {
 protected:
  // State and router are set before New because New takes the first snapshot.
  void SetUp() override {
    sys_.state = OneInterface("192.168.1.5/24");
    sys_.router = {Addr::Parse("192.168.1.1").value(), {}};
    auto mon = Monitor::New(bus_, util::Logf([this](std::string_view l) { logs_.emplace_back(l); }), sys_.Platform());
    ASSERT_TRUE(mon.ok()) << mon.error().Message();
    mon_ = *mon;
    watcher_ = bus_->Client("test");
    sub_ = watcher_->SubscribeFunc<ChangeDelta>([this](const ChangeDelta& d) { published_.push_back(d); });
    unregister_ = mon_->RegisterChangeCallback([this](const ChangeDelta& d) { called_.push_back(d); });
    mon_->Start();
  }
  // Closes the monitor first, then the watcher, then runs the loop until the bus's close coroutine
  // finishes.
  void TearDown() override {
    if (mon_) mon_->Close();
    watcher_->Close();
    brimtest::RunLoop(io_, [bus = bus_]() -> boost::asio::awaitable<void> { co_await bus->Close(); });
  }
  bool LogHas(std::string_view text) const {
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Sends a notice and waits for the delta it brings.
  bool NoticeAndWait(size_t published) {
    sys_.notice("RTM_NEWADDR");
    return brimtest::RunUntil(io_, [&] { return published_.size() >= published && called_.size() >= published; });
  }

  boost::asio::io_context io_;
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::NewWithOptions(io_.get_executor());
  FakeSystem sys_;
  std::vector<std::string> logs_;
  std::shared_ptr<Monitor> mon_;
  std::shared_ptr<eventbus::Client> watcher_;
  std::shared_ptr<eventbus::SubscriberFunc<ChangeDelta>> sub_;
  std::function<void()> unregister_;
  std::vector<ChangeDelta> published_, called_;
};

TEST_F(NetmonMonitorTest, NoticesBecomeDeltasOnTheBusAndToCallbacks) {
  EXPECT_EQ(sys_.snapshots, 1);  // the first, taken by New
  // A burst that changes the address: one delta, and at most two looks.
  sys_.state = OneInterface("192.168.1.6/24");
  for (int i = 0; i < 20; i++) sys_.notice("RTM_NEWADDR");
  ASSERT_TRUE(brimtest::RunUntil(io_, [&] { return published_.size() == 1 && called_.size() == 1; }));
  // Waits up to 1.5s, past the settling second, so that the settle-time look has taken its
  // snapshot before the count is checked.
  brimtest::RunUntil(io_, [&] { return sys_.snapshots >= 3; }, 1500ms);
  // Three snapshots: the one from New, the immediate look and the settle-time look.
  EXPECT_LE(sys_.snapshots, 3);
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_TRUE(published_[0].InterfaceIPsChanged);
  EXPECT_TRUE(published_[0].RebindLikelyRequired);
  EXPECT_EQ(published_[0].Old->InterfaceIPs.at("eth0")[0].String(), "192.168.1.5/24");
  EXPECT_EQ(*mon_->InterfaceState(), sys_.state);

  // Removed callbacks are not called; the bus still hears.
  unregister_();
  sys_.state = OneInterface("192.168.1.7/24");
  sys_.notice("RTM_NEWADDR");
  ASSERT_TRUE(brimtest::RunUntil(io_, [&] { return published_.size() == 2; }));
  // Idles 50ms so that a callback, if wrongly still registered, would have had time to run.
  brimtest::RunUntil(io_, [] { return false; }, 50ms);
  EXPECT_EQ(called_.size(), 1u);

  // A snapshot that fails is logged and skipped.
  sys_.stateError = util::Error::New("netlink down");
  sys_.notice("RTM_NEWLINK");
  ASSERT_TRUE(brimtest::RunUntil(io_, [&] { return LogHas("interfaces.State: netlink down"); }));
  // The failed look leaves the previous snapshot in place.
  EXPECT_EQ(*mon_->InterfaceState(), sys_.state);

  // Closed: notices go nowhere, and closing again does nothing.
  sys_.stateError = {};
  mon_->Close();
  mon_->Close();
  EXPECT_TRUE(sys_.osClosed);
  sys_.state = OneInterface("10.0.0.2/8");
  // Even a forced look, which reports an unchanged network, must publish nothing once closed.
  mon_->InjectEvent(true);
  brimtest::RunUntil(io_, [] { return false; }, 50ms);
  EXPECT_EQ(published_.size(), 2u);
}

TEST_F(NetmonMonitorTest, ClockJumpsReportEvenAnUnchangedNetwork) {
  // Slept 12 minutes: a delta that asks for a rebind though nothing changed.
  sys_.wall += 12min;
  ASSERT_TRUE(NoticeAndWait(1));
  EXPECT_EQ(published_[0].JumpDuration, 12min);
  // A 12-minute jump asks for a rebind, while the 1-minute one below does not, so the rebind
  // threshold lies between the two.
  EXPECT_TRUE(published_[0].RebindLikelyRequired);
  EXPECT_FALSE(published_[0].InterfaceIPsChanged);
  EXPECT_TRUE(LogHas("time jump detected (slept 12m0s), probably wake from sleep"));

  // Slept a minute: reported, but nothing to rebind.
  sys_.wall += 1min;
  brimtest::RunUntil(io_, [] { return false; }, 1100ms);  // past the settling second
  ASSERT_TRUE(NoticeAndWait(2));
  EXPECT_EQ(published_[1].JumpDuration, 1min);
  EXPECT_FALSE(published_[1].RebindLikelyRequired);

  // The same network without a jump is no change.
  brimtest::RunUntil(io_, [] { return false; }, 1100ms);
  const int before = sys_.snapshots;
  sys_.notice("RTM_NEWROUTE");
  // The growing snapshot count proves a look ran; the 50ms idle below lets any delta from it
  // arrive before the count is checked.
  ASSERT_TRUE(brimtest::RunUntil(io_, [&] { return sys_.snapshots > before; }));
  brimtest::RunUntil(io_, [] { return false; }, 50ms);
  EXPECT_EQ(published_.size(), 2u);
}

TEST_F(NetmonMonitorTest, GatewayIsCachedUntilARebind) {
  auto gw = mon_->GatewayAndSelfIP();
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->Gateway.String(), "192.168.1.1");
  EXPECT_EQ(gw->Self.String(), "192.168.1.5");
  EXPECT_TRUE(LogHas("gateway and self IP changed: gw=192.168.1.1 self=192.168.1.5"));
  mon_->GatewayAndSelfIP();
  // Two calls made only one router lookup: the gateway is cached.
  EXPECT_EQ(sys_.routerLookups, 1);

  sys_.state = OneInterface("192.168.1.9/24");
  ASSERT_TRUE(NoticeAndWait(1));
  gw = mon_->GatewayAndSelfIP();
  ASSERT_TRUE(gw);
  EXPECT_EQ(gw->Self.String(), "192.168.1.9");
  // The rebind from the new address dropped the cache, so this call looked the router up again and
  // took Self from the new interface address.
  EXPECT_EQ(sys_.routerLookups, 2);
  EXPECT_FALSE(mon_->HasCGNATInterface());
}

TEST(NetmonMonitor, NewFailsWithNothingLeftRegistered) {
  boost::asio::io_context io;
  auto bus = eventbus::Bus::NewWithOptions(io.get_executor());
  FakeSystem sys;
  sys.stateError = util::Error::New("no interfaces");
  auto mon = Monitor::New(bus, util::Logf(), sys.Platform());
  ASSERT_FALSE(mon.ok());
  EXPECT_EQ(mon.error().Message(), "no interfaces");
  // The OS monitor was made before the failing snapshot and is closed again on the way out.
  EXPECT_TRUE(sys.osClosed);

  sys.noOS = true;
  mon = Monitor::New(bus, util::Logf(), sys.Platform());
  ASSERT_FALSE(mon.ok());
  EXPECT_EQ(mon.error().Message(), "newOSMon returned nil, nil");

  // A static monitor has a snapshot but no gateway, and never calls back.
  auto fixed = Monitor::NewStatic();
  fixed->Start();
  fixed->RegisterChangeCallback([](const ChangeDelta&) { ADD_FAILURE() << "called"; });
  fixed->InjectEvent(true);
  EXPECT_FALSE(fixed->GatewayAndSelfIP());
  EXPECT_TRUE(fixed->InterfaceState());
  // Runs the loop until idle so that a wrongly scheduled callback would reach ADD_FAILURE.
  brimtest::RunUntilIdle(io, 1s);
  brimtest::RunLoop(io, [bus]() -> boost::asio::awaitable<void> { co_await bus->Close(); });
}

}  // namespace
}  // namespace netmon

namespace netmon {
namespace {

TEST(NetmonMonitor, WatchesTheRealSystem) {
  boost::asio::io_context io;
  auto bus = eventbus::Bus::NewWithOptions(io.get_executor());
  auto mon = Monitor::New(bus, util::Logf());
  ASSERT_TRUE(mon.ok()) << mon.error().Message();
  const auto st = (*mon)->InterfaceState();
  // Every host has a loopback interface, and it is never the default route.
  bool loopback = false;
  for (const auto& [name, itf] : st->Interfaces) loopback = loopback || itf.IsLoopback();
  EXPECT_TRUE(loopback) << st->String();
  // A host may have no default route, so only check the interface when one is named.
  if (!st->DefaultRouteInterface.empty()) {
    EXPECT_FALSE(st->Interfaces.at(st->DefaultRouteInterface).IsLoopback());
  }
  (*mon)->Start();
  (*mon)->InjectEvent();
  brimtest::RunUntil(io, [] { return false; }, 100ms);
  (*mon)->Close();
  brimtest::RunLoop(io, [bus]() -> boost::asio::awaitable<void> { co_await bus->Close(); });
}

}  // namespace
}  // namespace netmon
