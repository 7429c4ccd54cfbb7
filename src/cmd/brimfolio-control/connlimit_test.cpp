/*
 * Exercises both caps of ConnLimiter, the places given back by destroyed and moved slots, eviction
 * of the earliest admitted waiting slot at the total cap, zero meaning no cap, and the port being
 * dropped by SourceAddress.
 */
#include "cmd/brimfolio-control/connlimit.h"

#include <gtest/gtest.h>

namespace controlserver {
namespace {

using Refusal = ConnLimiter::Refusal;

TEST(ConnLimiter, CapsInTotalAndPerAddressAndGivesPlacesBack) {
  auto limiter = std::make_shared<ConnLimiter>(3, 2);
  Refusal why{};
  auto a1 = limiter->Admit("10.0.0.1");
  auto a2 = limiter->Admit("10.0.0.1");
  ASSERT_TRUE(a1 && a2);
  // The total is 2 of 3 here, so only the per-address cap of 2 can refuse.
  EXPECT_FALSE(limiter->Admit("10.0.0.1", &why));
  EXPECT_EQ(why, Refusal::PerAddress);
  auto b1 = limiter->Admit("10.0.0.2", &why);
  EXPECT_TRUE(b1);
  EXPECT_EQ(why, Refusal::None);
  // The total of 3 is at the cap, and no slot was admitted with an evict callback, so nothing
  // waits and the cap refuses.
  EXPECT_FALSE(limiter->Admit("10.0.0.3", &why));
  EXPECT_EQ(why, Refusal::Total);

  a1.reset();
  EXPECT_EQ(limiter->Total(), 2u);
  EXPECT_EQ(limiter->From("10.0.0.1"), 1u);
  {
    // After the move, the Slot left in the optional has no limiter, so only `moved` gives the
    // place back: the total is 3 inside the block and 2 after it.
    auto moved = std::move(*limiter->Admit("10.0.0.3"));  // a moved slot is given back once
    EXPECT_EQ(limiter->Total(), 3u);
  }
  EXPECT_EQ(limiter->Total(), 2u);
  // The per-address entry is erased when its count reaches zero, and From reports a missing
  // address as 0.
  EXPECT_EQ(limiter->From("10.0.0.3"), 0u);
  a2.reset();
  b1.reset();
  EXPECT_EQ(limiter->Total(), 0u);
}

TEST(ConnLimiter, AtTheTotalCapTheLongestWaitingConnectionMakesRoom) {
  auto limiter = std::make_shared<ConnLimiter>(3, 2);
  std::vector<std::string> closed;
  const auto closer = [&](std::string name) { return [&closed, name] { closed.push_back(name); }; };
  auto idle = limiter->Admit("10.0.0.1", nullptr, closer("idle"));
  auto busy = limiter->Admit("10.0.0.2", nullptr, closer("busy"));
  // Ids in order of admission: idle 0, busy 1, plain 2. Plain never enters the waiting set.
  auto plain = limiter->Admit("10.0.0.3");  // admitted without a way to close it
  ASSERT_TRUE(idle && busy && plain);
  busy->SetWaiting(false);  // serving a request, or a control channel

  Refusal why{};
  // At 3 of 3, idle is the only waiting slot with an evict callback, so it is closed and first is
  // admitted at once.
  auto first = limiter->Admit("10.0.0.4", &why, closer("first"));
  ASSERT_TRUE(first);
  EXPECT_EQ(why, Refusal::None);
  EXPECT_EQ(closed, std::vector<std::string>{"idle"});
  idle.reset();  // the closed connection ends and gives its place back
  // Until idle's slot went, the total was 4.
  EXPECT_EQ(limiter->Total(), 3u);

  // The newcomer waits for its request in turn and makes room next.
  auto second = limiter->Admit("10.0.0.5", &why, closer("second"));
  ASSERT_TRUE(second);
  EXPECT_EQ(closed, (std::vector<std::string>{"idle", "first"}));
  first.reset();
  second->SetWaiting(false);
  // Nobody waits: the cap refuses.
  EXPECT_FALSE(limiter->Admit("10.0.0.6", &why, closer("third")));
  EXPECT_EQ(why, Refusal::Total);
  busy->SetWaiting(true);
  auto same = limiter->Admit("10.0.0.2", &why, closer("same"));
  ASSERT_TRUE(same);
  EXPECT_EQ(closed.back(), "busy");
  // Three evictions: idle, first and busy.
  EXPECT_EQ(limiter->Evicted(), 3u);
}

TEST(ConnLimiter, ZeroMeansNoCap) {
  auto limiter = std::make_shared<ConnLimiter>(0, 0);
  std::vector<ConnLimiter::Slot> held;
  for (int i = 0; i < 1000; i++) {
    auto slot = limiter->Admit("192.0.2.1");
    ASSERT_TRUE(slot);
    held.push_back(std::move(*slot));
  }
  EXPECT_EQ(limiter->From("192.0.2.1"), 1000u);
}

TEST(ConnLimiter, SourceAddressDropsThePort) {
  EXPECT_EQ(SourceAddress("127.0.0.1:4242"), "127.0.0.1");
  EXPECT_EQ(SourceAddress("[fd7a::1]:443"), "fd7a::1");
  EXPECT_EQ(SourceAddress("memnet-a"), "memnet-a");
}

}  // namespace
}  // namespace controlserver
