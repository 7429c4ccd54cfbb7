#include "testing/loop.h"

#include <gtest/gtest-spi.h>

#include <boost/asio/post.hpp>

#include "testing/co_assert.h"

namespace brimtest {
namespace {

using namespace std::chrono_literals;

TEST(RunLoop, RunsTheBodyToItsEnd) {
  int steps = 0;
  RunLoop([&](asio::io_context&) -> asio::awaitable<void> {
    co_await Sleep(1ms);
    ++steps;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++steps;
  });
  EXPECT_EQ(steps, 2);
}

// A body that hangs fails the test; when the loop runs again later and the
// body ends, its outcome must not be written into a test that moved on.
void HangOnATimer() {
  asio::io_context io;
  asio::steady_timer never(io, std::chrono::hours(1));
  RunLoop(io, [&]() -> asio::awaitable<void> { co_await never.async_wait(asio::use_awaitable); }, 20ms);
  never.cancel();
  io.restart();
  io.run();
}

TEST(RunLoop, FailsABodyThatHangs) { EXPECT_FATAL_FAILURE(HangOnATimer(), "did not finish within 20ms"); }

TEST(RunLoop, PassesOnWhatTheBodyThrows) {
  EXPECT_THROW(RunLoop([](asio::io_context&) -> asio::awaitable<void> {
    co_await Sleep(1ms);
    throw std::runtime_error("body failed");
  }), std::runtime_error);
}

TEST(WaitUntil, SeesTheConditionOrGivesUp) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    bool flag = false;
    asio::steady_timer later(io, 5ms);
    later.async_wait([&](boost::system::error_code) { flag = true; });
    EXPECT_TRUE(co_await WaitUntil([&] { return flag; }));
    EXPECT_FALSE(co_await WaitUntil([] { return false; }, 10ms));
  });
}

TEST(RunUntil, DrivesTheLoopFromTheTest) {
  asio::io_context io;
  bool flag = false;
  asio::steady_timer later(io, 5ms);
  later.async_wait([&](boost::system::error_code) { flag = true; });
  EXPECT_TRUE(RunUntil(io, [&] { return flag; }));
  EXPECT_FALSE(RunUntil(io, [] { return false; }, 10ms));
  // The loop ran dry above; it still runs what the test posts next.
  bool posted = false;
  asio::post(io, [&] { posted = true; });
  io.poll();
  EXPECT_TRUE(posted);
}

TEST(RunUntilIdle, WaitsForEveryTaskOrGivesUp) {
  asio::io_context io;
  bool late = false;
  asio::steady_timer t(io, 5ms);
  t.async_wait([&](boost::system::error_code) { late = true; });
  EXPECT_TRUE(RunUntilIdle(io));
  EXPECT_TRUE(late);
  asio::steady_timer never(io, std::chrono::hours(1));
  never.async_wait([](boost::system::error_code) {});
  EXPECT_FALSE(RunUntilIdle(io, 10ms));
}

asio::awaitable<void> Checks(bool pass, int& reached) {
  CO_ASSERT_TRUE(pass) << "with a message";
  CO_ASSERT_FALSE(!pass);
  CO_ASSERT_EQ(pass ? 1 : 2, 1);
  CO_ASSERT_NE(pass ? 1 : 2, 2);
  ++reached;
}

// Fails the first check; the ones after it must not run.
void FailChecks() {
  int reached = 0;
  RunLoop([&](asio::io_context&) -> asio::awaitable<void> { co_await Checks(false, reached); });
  EXPECT_EQ(reached, 0);
}

TEST(CoAssert, PassesOnOrFailsAndLeavesTheCoroutine) {
  int reached = 0;
  RunLoop([&](asio::io_context&) -> asio::awaitable<void> { co_await Checks(true, reached); });
  EXPECT_EQ(reached, 1);
  EXPECT_FATAL_FAILURE(FailChecks(), "with a message");
}

}  // namespace
}  // namespace brimtest
