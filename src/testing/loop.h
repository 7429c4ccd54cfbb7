// Running a node's loop in tests: a coroutine to completion within a time
// limit, and waiting for a condition, so that a test that hangs fails
// instead of blocking the suite.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace brimtest {

namespace asio = boost::asio;

inline constexpr std::chrono::milliseconds kLoopLimit = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(10);

// Runs `io` from the test until `condition` holds; false when it still does
// not after `limit`. A loop with nothing left to do ends the wait at once:
// nothing could make the condition true any more.
inline bool RunUntil(asio::io_context& io, const std::function<bool()>& condition,
                     std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A loop that ran out of work stays stopped until restarted; it is left
  // ready for the test to run or poll it again.
  io.restart();
  while (!condition() && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_until(deadline) == 0) break;
  }
  io.restart();
  return condition();
}

// Runs `io` until it has nothing left to do, every task on it ended; false
// when something still runs after `limit`.
inline bool RunUntilIdle(asio::io_context& io, std::chrono::milliseconds limit = kLoopLimit) {
  io.restart();
  io.run_for(limit);
  const bool idle = io.stopped();  // a loop that ran out of work stops itself
  io.restart();
  return idle;
}

// Runs `body` on `io` until it returns, then stops; fails the test when it
// has not returned within `limit`. An exception that leaves the body is
// thrown on from here, so the test fails with it.
inline void RunLoop(asio::io_context& io, std::function<asio::awaitable<void>()> body,
                    std::chrono::milliseconds limit = kLoopLimit) {
  // Shared with the completion handler, which runs later (or never) when the
  // body is still suspended as the test moves on.
  struct Outcome {
    bool done = false;
    std::exception_ptr thrown;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::co_spawn(io, std::move(body), [outcome](std::exception_ptr e) {
    outcome->done = true;
    outcome->thrown = e;
  });
  if (!RunUntil(io, [&] { return outcome->done; }, limit)) {
    FAIL() << "the test body did not finish within " << limit.count() << "ms";
  }
  if (outcome->thrown) std::rethrow_exception(outcome->thrown);
}

// The same on a loop of its own, which `body` is given.
inline void RunLoop(std::function<asio::awaitable<void>(asio::io_context&)> body,
                    std::chrono::milliseconds limit = kLoopLimit) {
  asio::io_context io;
  RunLoop(io, [&]() -> asio::awaitable<void> { co_await body(io); }, limit);
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls `condition` on the loop until it holds; false when it still does
// not after `limit`.
inline asio::awaitable<bool> WaitUntil(std::function<bool()> condition, std::chrono::milliseconds limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    co_await Sleep(std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace brimtest
