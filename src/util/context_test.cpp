/*
 * Tests Context end propagation, callback unregistering, deadline inheritance and CancelScope
 * aborts. Each test uses its own io_context, which it runs only when a timer or coroutine must
 * complete.
 */
#include "util/context.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

namespace util {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  asio::io_context io;
  Context root = Context::Background(io.get_executor());
  Context child = root.WithCancel();
  Context grandchild = child.WithCancel();
  int fired = 0;
  auto reg = grandchild.OnDone([&] { fired++; });
  // Ending reaches the grandchild synchronously through the chained parent_link callbacks, so the
  // checks below hold without running io. The links only go downward, so root stays running.
  child.Cancel();
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(ErrCanceled()));
  EXPECT_FALSE(root.Done());
  EXPECT_EQ(fired, 1);
  // The second Cancel stops at End's err check, so no callback runs again.
  child.Cancel();
  EXPECT_EQ(fired, 1) << "a context ends once";
  int late = 0;
  auto reg2 = grandchild.OnDone([&] { late++; });
  EXPECT_EQ(late, 1) << "registering on an ended context runs at once";
}

TEST(Context, UnregisteredCallbacksDoNotRun) {
  asio::io_context io;
  Context ctx = Context::Background(io.get_executor()).WithCancel();
  int fired = 0;
  { auto reg = ctx.OnDone([&] { fired++; }); }
  ctx.Cancel();
  EXPECT_EQ(fired, 0);
}

TEST(Context, DeadlineEndsWaitersAndChildKeepsEarlierDeadline) {
  asio::io_context io;
  Context root = Context::Background(io.get_executor());
  Context short_ctx = root.WithTimeout(20ms);
  // WithDeadline sees the parent's earlier deadline and returns a plain child that keeps it. No 1h
  // timer is armed, so io.run can return once the 20ms timer has fired.
  Context longer = short_ctx.WithTimeout(1h);
  EXPECT_EQ(longer.Deadline(), short_ctx.Deadline());
  Error seen;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        co_await longer.Wait();
        seen = longer.Err();
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(seen.Is(ErrDeadlineExceeded()));
  EXPECT_EQ(seen.Message(), "context deadline exceeded");
}

TEST(Context, CancelScopeAbortsAnOperation) {
  asio::io_context io;
  Context ctx = Context::Background(io.get_executor()).WithCancel();
  boost::system::error_code got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 1h);
        CancelScope scope(ctx);
        auto [ec] = co_await t.async_wait(scope.token());
        got = ec;
      },
      asio::detached);
  // Cancelling after 5ms aborts the 1h wait, so io.run returns soon rather than after an hour.
  asio::steady_timer later(io, 5ms);
  later.async_wait([&](auto) { ctx.Cancel(); });
  io.run();
  EXPECT_EQ(got, asio::error::operation_aborted);
}

// A scope made after its context ended (a deadline that passed while the
// task was busy) still aborts the operation it guards.
TEST(Context, CancelScopeOfAnEndedContextAbortsAnOperation) {
  asio::io_context io;
  Context ctx = Context::Background(io.get_executor()).WithCancel();
  // Ended before the scope exists: its callback runs inside OnDone and posts the emit, which
  // reaches the slot after async_wait has connected to it.
  ctx.Cancel();
  std::optional<boost::system::error_code> got;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> {
        asio::steady_timer t(io, 1h);
        CancelScope scope(ctx);
        auto [ec] = co_await t.async_wait(scope.token());
        got = ec;
      },
      asio::detached);
  // run_for bounds the test. If the abort never came, got would stay empty and the expectation
  // below would fail.
  io.run_for(2s);
  EXPECT_EQ(got, std::optional(boost::system::error_code(asio::error::operation_aborted)));
}

}  // namespace
}  // namespace util
