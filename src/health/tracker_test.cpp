/*
 * Tests health::Tracker through its public setters and checks what it publishes. The fixture runs
 * an event bus on one io_context and gives the tracker a clock that returns `now_`, so tests move
 * time with Advance instead of sleeping. A listener client collects every published Change into
 * `changes_`, and Changes() runs the context until it is idle so those deliveries land. Tests then
 * compare the drained changes, Strings() or CurrentState() with what each sequence of facts should
 * produce.
 */
#include "health/tracker.h"

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/eventbus/eventbus.h"

namespace health {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() {
    bus_ = eventbus::Bus::NewWithOptions(io_.get_executor());
    listener_ = bus_->Client("listener");
    sub_ = listener_->SubscribeFunc<Change>([this](const Change& c) { changes_.push_back(c); });
    // The clock lambda reads `now_` on every call, so Advance changes what the tracker sees as the
    // current time without any real waiting.
    tracker_ = Tracker::New(bus_, Tracker::Options{util::Logf(), [this] { return now_; }});
  }
  ~TrackerTest() override {
    // The tracker is closed before the bus so it does not publish to a closed bus. Bus::Close is a
    // coroutine, so it is spawned and then run on the context for at most one second.
    tracker_.Close();
    boost::asio::co_spawn(io_, bus_->Close(), boost::asio::detached);
    io_.run_for(1s);
  }

  // Lets the bus deliver what was published (everything that is ready to
  // run, however long that takes) and returns it.
  std::vector<Change> Changes() {
    // poll() leaves the context stopped once it runs out of ready work, so it must be restarted
    // before every drain. The loop repeats because running one handler can queue further ones, and
    // it ends only when a pass runs none.
    io_.restart();
    while (io_.poll() > 0) {
    }
    // The buffer is emptied so each call returns only the changes published since the previous
    // drain.
    return std::exchange(changes_, {});
  }
  // The codes of the warnings that changed, "+" for shown and "-" for cleared.
  std::vector<std::string> ChangedWarnings() {
    std::vector<std::string> out;
    for (const auto& c : Changes()) {
      // One Change can report both a warning and a control-health change, and then it adds two
      // entries.
      if (c.WarnableChanged) out.push_back((c.UnhealthyState ? "+" : "-") + c.Warnable->Code);
      if (c.ControlHealthChanged) out.push_back("control");
    }
    return out;
  }
  void Advance(std::chrono::seconds d) { now_ = now_.Add(d); }

  boost::asio::io_context io_;
  std::shared_ptr<eventbus::Bus> bus_;
  std::shared_ptr<eventbus::Client> listener_;
  std::shared_ptr<eventbus::SubscriberFunc<Change>> sub_;
  std::vector<Change> changes_;
  // A fixed nonzero start time keeps a recorded time apart from the zero time that the getters
  // return for "never".
  util::Time now_ = util::Time::FromUnix(1'700'000'000);
  Tracker tracker_;
};

// A default-constructed Tracker has nothing behind it. Every setter is accepted without effect,
// and every getter returns false, a zero time or an empty list.
TEST(AbsentTrackerTest, AcceptsEveryCall) {
  Tracker t;
  t.SetIPNState("Running", true);
  t.GotStreamedMapResponse();
  t.NoteZEZERegionReceivedFrame(1);
  t.SetAuthRoutineInError(util::Error::New("boom"));
  t.SetUnhealthy(warnables::UDP4Unbound);
  t.ReceiveFuncStats(Tracker::kReceiveZEZE).Enter();
  t.ReceiveFuncStats(Tracker::kReceiveZEZE).Exit();
  t.RunSelfCheck();
  t.Close();
  EXPECT_FALSE(t.GetInPollNetMap());
  EXPECT_TRUE(t.GetZEZERegionReceivedTime(1).IsZero());
  EXPECT_FALSE(t.LastNoiseDialWasRecent());
  EXPECT_FALSE(t.LastNoiseDialWasRecent());
  EXPECT_FALSE(t.OverallError());
  EXPECT_THAT(t.Strings(), IsEmpty());
}

// In-poll becomes true only with a streamed map response and false again with SetOutOfPollNetMap.
// A second call of either leaves the state unchanged.
TEST_F(TrackerTest, InPollFollowsStreamedResponsesAndPollEnds) {
  EXPECT_FALSE(tracker_.GetInPollNetMap());
  tracker_.SetOutOfPollNetMap();
  EXPECT_FALSE(tracker_.GetInPollNetMap());
  tracker_.GotStreamedMapResponse();
  EXPECT_TRUE(tracker_.GetInPollNetMap());
  tracker_.GotStreamedMapResponse();
  EXPECT_TRUE(tracker_.GetInPollNetMap());
  tracker_.SetOutOfPollNetMap();
  EXPECT_FALSE(tracker_.GetInPollNetMap());
}

// Times are kept per region. Region 1 is noted at t0 and region 2 at t0+3s. Noting region 1 again
// at t0+6s replaces its time, and region 3, which was never noted, stays zero.
TEST_F(TrackerTest, RegionReceivedTimeIsTheLastFramePerRegion) {
  EXPECT_TRUE(tracker_.GetZEZERegionReceivedTime(1).IsZero());
  const auto first = now_;
  tracker_.NoteZEZERegionReceivedFrame(1);
  Advance(3s);
  tracker_.NoteZEZERegionReceivedFrame(2);
  EXPECT_EQ(tracker_.GetZEZERegionReceivedTime(1), first);
  EXPECT_EQ(tracker_.GetZEZERegionReceivedTime(2), now_);
  Advance(3s);
  tracker_.NoteZEZERegionReceivedFrame(1);
  EXPECT_EQ(tracker_.GetZEZERegionReceivedTime(1), now_);
  EXPECT_TRUE(tracker_.GetZEZERegionReceivedTime(3).IsZero());
}

// Each call measures the gap from the previous call and then records itself. Trace: the first call
// has no previous call (false); 119s later is under 120s (true); 120s later is not (false); then
// 1s (true), 0s (true) and 600s (false).
TEST_F(TrackerTest, NoiseDialIsRecentWhenThePreviousWasUnderTwoMinutesBefore) {
  struct Step {
    std::chrono::seconds after;
    bool recent;
  };
  const Step steps[] = {{0s, false}, {119s, true}, {120s, false}, {1s, true}, {0s, true}, {600s, false}};
  for (const auto& step : steps) {
    Advance(step.after);
    EXPECT_EQ(tracker_.LastNoiseDialWasRecent(), step.recent) << "after " << step.after.count() << "s";
  }
}

// Interface and login facts are only stored until an IPN state is recorded. The first SetIPNState
// then publishes both derived warnings together, in this order.
TEST_F(TrackerTest, NothingIsDerivedBeforeAStateIsRecorded) {
  tracker_.SetAnyInterfaceUp(false);
  tracker_.SetAuthRoutineInError(util::Error::New("key expired"));
  EXPECT_THAT(ChangedWarnings(), IsEmpty());
  tracker_.SetIPNState("NeedsLogin", false);
  EXPECT_THAT(ChangedWarnings(), ElementsAre("+network-status", "+login-state"));
  EXPECT_THAT(tracker_.Strings(), ElementsAre("The network is down: no network interface is up.",
                                              "Unable to log in: key expired"));
}

// Wanting to run while not running shows a warning only after the grace
// period; running clears it, and not wanting to run forgets the start.
TEST_F(TrackerTest, NotRunningWarningWaitsForItsGracePeriod) {
  // NotRunning has a 5s grace period. Starting is set at t0, and at t0+4s it is still hidden. At
  // t0+5s RunSelfCheck shows it, with BrokenSince set to t0.
  tracker_.SetAnyInterfaceUp(true);
  tracker_.SetIPNState("Starting", true);
  Advance(4s);
  tracker_.SetIPNState("Starting", true);
  EXPECT_THAT(ChangedWarnings(), IsEmpty());
  Advance(1s);
  tracker_.RunSelfCheck();
  auto changes = Changes();
  ASSERT_EQ(changes.size(), 2u);  // also the stalled receive functions
  // The test does not fix the order of the two changes, so it picks the NotRunning one by kind.
  const auto& shown = changes[0].Warnable == warnables::NotRunning ? changes[0] : changes[1];
  ASSERT_TRUE(shown.UnhealthyState.has_value());
  EXPECT_EQ(shown.UnhealthyState->Text, "The node wants to run but is in state Starting.");
  EXPECT_EQ(shown.UnhealthyState->BrokenSince, now_.Add(-5s));

  // These facts are set so that reaching Running derives no other warning. The only change left is
  // NotRunning being cleared.
  tracker_.GotStreamedMapResponse();
  tracker_.SetMagicSockZEZEHome(1, false);
  tracker_.SetZEZERegionConnectedState(1, true);
  tracker_.SetIPNState("Running", true);
  EXPECT_THAT(ChangedWarnings(), ElementsAre("-not-running"));

  // Stopped with wantRunning false drops the recorded start. Starting again 60s later counts from
  // the new start, so 4s later nothing is shown yet.
  tracker_.SetIPNState("Stopped", false);
  Advance(60s);
  tracker_.SetIPNState("Starting", true);
  Advance(4s);
  tracker_.SetIPNState("Starting", true);
  EXPECT_THAT(ChangedWarnings(), IsEmpty());
}

// In Running with a home region, not-in-map-poll appears once 10s pass without a map response, and
// a streamed response clears it. After another 10s without a connection to region 1, reporting a
// region problem shows both relay warnings. The text uses the region name from SetZEZEMap.
TEST_F(TrackerTest, RelayAndControlConnectivityWarnings) {
  tracker_.SetAnyInterfaceUp(true);
  tracker_.SetZEZEMap({{1, "Frankfurt"}});
  tracker_.SetIPNState("Running", true);
  Advance(10s);
  tracker_.SetMagicSockZEZEHome(1, false);
  EXPECT_THAT(ChangedWarnings(), ElementsAre("+not-in-map-poll"));
  tracker_.GotStreamedMapResponse();
  EXPECT_THAT(ChangedWarnings(), ElementsAre("-not-in-map-poll"));
  Advance(10s);
  tracker_.SetZEZERegionHealth(1, "overloaded");
  EXPECT_THAT(ChangedWarnings(), ElementsAre("+no-zeze-connection", "+zeze-region-error"));
  EXPECT_THAT(tracker_.CurrentState().Warnings.at("no-zeze-connection").Text,
              "Could not connect to the home relay server Frankfurt.");
  tracker_.SetZEZERegionConnectedState(1, true);
  tracker_.SetZEZERegionHealth(1, "");
  EXPECT_THAT(ChangedWarnings(), ElementsAre("-no-zeze-connection", "-zeze-region-error"));
  EXPECT_FALSE(tracker_.OverallError());
}

// A receive function counts as stalled when it neither ran since the previous check nor is inside
// a call now. Check 1 reports ZEZE, which never ran; v4 is inside and v6 ran. Check 2 reports v6,
// which has not run since check 1. Check 3 finds v6 ran and ZEZE inside, so the warning clears.
TEST_F(TrackerTest, SelfCheckReportsReceiveFunctionsThatStopped) {
  tracker_.SetIPNState("NeedsLogin", false);
  auto& v4 = tracker_.ReceiveFuncStats(Tracker::kReceiveIPv4);
  auto& v6 = tracker_.ReceiveFuncStats(Tracker::kReceiveIPv6);
  auto& zeze = tracker_.ReceiveFuncStats(Tracker::kReceiveZEZE);
  v4.Enter();  // stays inside
  v6.Enter();
  v6.Exit();
  tracker_.RunSelfCheck();
  EXPECT_EQ(tracker_.CurrentState().Warnings.at("magicsock-receive-func-error").Text,
            "Packet receiving has stalled: ReceiveZEZE");
  zeze.Enter();
  zeze.Exit();
  tracker_.RunSelfCheck();
  EXPECT_EQ(tracker_.CurrentState().Warnings.at("magicsock-receive-func-error").Text,
            "Packet receiving has stalled: ReceiveIPv6");
  v6.Enter();
  v6.Exit();
  zeze.Enter();
  tracker_.RunSelfCheck();
  EXPECT_EQ(tracker_.CurrentState().Warnings.count("magicsock-receive-func-error"), 0u);
}

// The first drain discards the warnings from SetIPNState. Repeating an identical UDP4 state or
// control-health map publishes nothing, and emptying the control map publishes one control change.
TEST_F(TrackerTest, DirectWarningsAndControlMessagesPublishChanges) {
  tracker_.SetIPNState("NeedsLogin", false);
  Changes();
  tracker_.SetUDP4Unbound(true);
  tracker_.SetUDP4Unbound(true);
  tracker_.SetControlHealth({{"maintenance", {"Maintenance", "Down at noon", "low", false}}});
  tracker_.SetControlHealth({{"maintenance", {"Maintenance", "Down at noon", "low", false}}});
  tracker_.SetUDP4Unbound(false);
  EXPECT_THAT(ChangedWarnings(), ElementsAre("+udp4-unbound", "control", "-udp4-unbound"));
  EXPECT_THAT(tracker_.Strings(), ElementsAre("Down at noon"));
  tracker_.SetControlHealth({});
  EXPECT_THAT(ChangedWarnings(), ElementsAre("control"));
}

// Clearing an error that is already clear publishes nothing. A second error with different text
// publishes "+login-state" again because the shown text changes.
TEST_F(TrackerTest, LoginErrorClearsAndNilOverNilChangesNothing) {
  tracker_.SetIPNState("NeedsLogin", false);
  tracker_.SetAuthRoutineInError({});
  EXPECT_THAT(ChangedWarnings(), IsEmpty());
  tracker_.SetAuthRoutineInError(util::Error::New("denied"));
  tracker_.SetAuthRoutineInError(util::Error::New("denied again"));
  tracker_.SetAuthRoutineInError({});
  EXPECT_THAT(ChangedWarnings(), ElementsAre("+login-state", "+login-state", "-login-state"));
}

}  // namespace
}  // namespace health
