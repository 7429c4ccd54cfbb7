/*
 * Tests ImpairPlan on its own, with fixed seeds and made-up time points, so every result repeats
 * without a TUN device or a real clock. One test checks each kind of impairment alone, then the
 * jitter bound and the reordering it causes, the rate queue filling and draining, and the
 * percentages over many packets.
 */
#include "support/impairer.h"

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = ImpairPlan::Clock;

// With 100 percent, Chance is always true, because the draw lies in [0, 100); with 0 it returns
// false without drawing. So "reordered" leaves at 1 ms delay plus the 4 ms gap, 5 ms, and
// "duplicated" leaves at 0 and 50 µs.
TEST(ImpairPlan, EachKindOfImpairmentShowsInTheDepartures) {
  const Clock::time_point t0{};
  struct Case {
    const char* name;
    Impairment impairment;
    std::vector<Clock::duration> departures;  // after arrival
  };
  const std::vector<Case> cases = {
      {"none", {}, {0ms}},
      {"delay", {.delay = 20ms}, {20ms}},
      {"lost", {.lossPercent = 100}, {}},
      {"reordered", {.delay = 1ms, .reorderPercent = 100, .reorderGap = 4ms}, {5ms}},
      {"duplicated", {.duplicatePercent = 100}, {0us, 50us}},
  };
  for (const auto& c : cases) {
    ImpairPlan plan(c.impairment, 1);
    std::vector<Clock::duration> got;
    for (auto t : plan.Admit(1000, t0)) got.push_back(t - t0);
    EXPECT_EQ(got, c.departures) << c.name;
  }
}

// Jitter adds 0 to 5000 µs, bounds included, to the 10 ms delay. Arrivals are only 100 µs apart,
// so a later packet often draws less jitter and leaves first; over 100 of 1000 must be overtaken.
TEST(ImpairPlan, JitterStaysWithinItsBoundAndReorders) {
  ImpairPlan plan({.delay = 10ms, .jitter = 5ms}, 7);
  Clock::time_point last{};
  int overtaken = 0;
  for (int i = 0; i < 1000; i++) {
    const Clock::time_point arrives = Clock::time_point{} + i * 100us;
    const auto leaves = plan.Admit(100, arrives);
    ASSERT_EQ(leaves.size(), 1u);
    EXPECT_GE(leaves[0] - arrives, 10ms);
    EXPECT_LE(leaves[0] - arrives, 15ms);
    if (leaves[0] < last) overtaken++;
    last = leaves[0];
  }
  EXPECT_GT(overtaken, 100);
}

// linkFreeAt_ starts at the epoch, the same as t0, so the first packet finds the link idle.
TEST(ImpairPlan, RateSpacesPacketsAndAFullQueueDrops) {
  // 8 Mbit/s: a 1000-byte packet takes 1 ms; 3000 bytes may wait.
  ImpairPlan plan({.rateBitsPerSecond = 8'000'000, .queueBytes = 3000}, 1);
  const Clock::time_point t0{};
  std::vector<Clock::duration> got;
  // All six arrive at t0. The fourth waits 3 ms, which is 3000 bytes at 8 Mbit/s: not more than
  // queueBytes, so it leaves at 4 ms. The fifth and sixth would wait 4000 bytes and are dropped as
  // overflowed.
  for (int i = 0; i < 6; i++) {
    for (auto t : plan.Admit(1000, t0)) got.push_back(t - t0);
  }
  EXPECT_EQ(got, (std::vector<Clock::duration>{1ms, 2ms, 3ms, 4ms}));
  EXPECT_EQ(plan.counters().overflowed, 2u);
  EXPECT_EQ(plan.counters().packets, 6u);
  // Once the queue has drained the link takes packets again.
  EXPECT_EQ(plan.Admit(1000, t0 + 10ms), std::vector<Clock::time_point>{t0 + 11ms});
}

// Loss is drawn first and returns early, so reordering and duplication are drawn only for the
// roughly 18000 packets kept; 5 % of those is 900.
TEST(ImpairPlan, PercentagesHoldOverManyPackets) {
  ImpairPlan plan({.lossPercent = 10, .reorderPercent = 5, .duplicatePercent = 5}, 42);
  for (int i = 0; i < 20'000; i++) plan.Admit(100, Clock::time_point{});
  const auto& c = plan.counters();
  EXPECT_NEAR(c.lost, 2000, 200);
  EXPECT_NEAR(c.reordered, 900, 150);  // 5 % of what was not lost
  EXPECT_NEAR(c.duplicated, 900, 150);
}

}  // namespace
}  // namespace testsupport
