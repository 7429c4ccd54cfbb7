// Loop helpers for the front end's tests: run coroutines to completion with
// a safety limit, wait for a condition, read a stream to its end.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/conn.h"

namespace nethelper::testloop {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body` on a fresh loop until it returns; a test that hangs fails
// after `limit` instead of blocking the suite.
inline void run(std::function<asio::awaitable<void>(asio::io_context&)> body, std::chrono::seconds limit = 30s) {
  asio::io_context io;
  bool finished = false;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { co_await body(io); },
      [&](std::exception_ptr e) {
        finished = true;
        io.stop();
        if (e) std::rethrow_exception(e);
      });
  asio::steady_timer guard(io, limit);
  guard.async_wait([&](boost::system::error_code ec) {
    if (!ec) io.stop();
  });
  io.run();
  EXPECT_TRUE(finished) << "test did not finish within " << limit.count() << "s";
}

inline asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Polls `cond` until it holds; false when it still fails after `limit`.
inline asio::awaitable<bool> waitUntil(std::function<bool()> cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    co_await sleepFor(2ms);
  }
  co_return true;
}

inline asio::awaitable<std::string> readAll(util::Conn& conn) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    out.append(buf, n);
    if (ec) co_return out;
  }
}

// Reads to the end; the error that ended the stream (eof for an orderly end).
inline asio::awaitable<boost::system::error_code> readError(util::Conn& conn) {
  char buf[4096];
  for (;;) {
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return ec;
  }
}

inline asio::awaitable<void> writeAll(util::Conn& conn, std::string data) {
  co_await asio::async_write(conn, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
}

}  // namespace nethelper::testloop
