// Test helper: runs a coroutine on a fresh loop to completion, failing the
// test instead of hanging when it does not finish in time.
#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zeze::testing {

inline void RunLoop(std::function<boost::asio::awaitable<void>(boost::asio::io_context&)> body,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  bool finished = false;
  auto entry = [&]() -> boost::asio::awaitable<void> { co_await body(io); };
  boost::asio::co_spawn(io, entry, [&](std::exception_ptr e) {
    finished = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  boost::asio::steady_timer guard(io, limit);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  io.run();
  EXPECT_TRUE(finished) << "test did not finish in time";
}

}  // namespace zeze::testing

// ASSERT_* cannot leave a coroutine; this records the failure and returns.
#define ZEZE_CO_ASSERT(cond, ...)                                      \
  if (!(cond)) {                                                       \
    ADD_FAILURE() << "assertion failed: " #cond " " << "" __VA_ARGS__; \
    co_return;                                                         \
  }

namespace zeze::testing {
inline boost::asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
  co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}
}  // namespace zeze::testing
