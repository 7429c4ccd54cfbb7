/*
 * Checks ReplayFilter::Accept in three ways: a scripted run of counters, a full window delivered
 * in reverse, and a forward jump of many windows. Every call passes the same kLimit, and W is how
 * far behind the highest counter the filter still looks.
 */
#include "wireguard/replay.h"

#include <gtest/gtest.h>

namespace wireguard {
namespace {

// Close to the largest counter, so the script can show both sides of the limit: kLimit - 1 is
// accepted, while kLimit is refused because Accept rejects any counter at or above the limit.
constexpr uint64_t kLimit = ~uint64_t{0} - (uint64_t{1} << 13);
constexpr uint64_t W = ReplayFilter::kWindowSize;

TEST(ReplayFilter, SequenceOfCounters) {
  static_assert(W >= 2048);
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  // Each refusal has one of two causes. After W, counter 0 is exactly W behind, which the window
  // admits, but its bit is already set, so it is a replay. After W + 5, counter 4 is W + 1 behind
  // and falls outside the window, while 5 is exactly W behind and new.
  const Step steps[] = {
      {0, true},          {1, true},           {1, false},          {9, true},
      {8, true},          {7, true},           {7, false},          {W, true},
      {0, false},         {1, false},          {W + 1, true},       {2, true},
      {2, false},         {W + 5, true},       {4, false},          {5, true},
      {3 * W, true},      {2 * W, true},       {2 * W - 1, false},  {3 * W, false},
      {3 * W + 64, true}, {3 * W + 63, true},  {4 * W + 200, true}, {3 * W + 64, false},
      {kLimit - 1, true}, {kLimit, false},     {kLimit - 2, true},  {4 * W + 200, false},
  };
  ReplayFilter f;
  for (const Step& s : steps) EXPECT_EQ(f.Accept(s.counter, kLimit), s.accepted) << "counter " << s.counter;
}

TEST(ReplayFilter, OutOfOrderInsideTheWindowAcceptsEachOnce) {
  ReplayFilter f;
  // Counters W + 99 down to 100 are at most W behind W + 100, so each lands inside the window. The
  // second loop then finds every bit set, and 99 is W + 1 behind; after Reset the filter is fresh
  // and takes 99.
  ASSERT_TRUE(f.Accept(W + 100, kLimit));
  // Every counter inside the window arrives late, in reverse, exactly once.
  for (uint64_t c = W + 99; c >= 100; --c) ASSERT_TRUE(f.Accept(c, kLimit)) << c;
  for (uint64_t c = 100; c <= W + 100; ++c) ASSERT_FALSE(f.Accept(c, kLimit)) << c;
  EXPECT_FALSE(f.Accept(99, kLimit));
  f.Reset();
  EXPECT_TRUE(f.Accept(99, kLimit));
}

TEST(ReplayFilter, LargeJumpClearsTheWholeRing) {
  ReplayFilter f;
  for (uint64_t c = 0; c < 1000; ++c) ASSERT_TRUE(f.Accept(c, kLimit));
  // The jump spans far more than kBlocks blocks, so Accept caps the advance and clears every block
  // of the ring. No bit left from counters 0 to 999 survives to refuse a newer counter that maps
  // to the same slot.
  uint64_t far = 1000 + 1000 * W + 7;
  ASSERT_TRUE(f.Accept(far, kLimit));
  // Slots that held the old counters now stand for new ones.
  for (uint64_t c = far - 900; c < far; ++c) ASSERT_TRUE(f.Accept(c, kLimit)) << c;
}

}  // namespace
}  // namespace wireguard
