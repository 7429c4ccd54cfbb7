/*
 * Turns a count of consecutive failures into a retry wait that grows with the square of the count,
 * is capped, and is then scaled by a random factor, and sleeps for it on an asio coroutine.
 * Backoff keeps the count between calls: a null error resets it, and NextWait previews the wait
 * BackOff would use next.
 */
#include "control/controlclient/backoff.h"

#include <random>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace controlclient {

namespace asio = boost::asio;
using namespace std::chrono;

nanoseconds BackoffWait(int failures, nanoseconds max_backoff, double factor) {
  nanoseconds wait = max_backoff;
  // Past a few thousand failures n*n*10ms is far beyond any sensible cap.
  if (failures < 10000) wait = std::min(max_backoff, nanoseconds(milliseconds(int64_t{failures} * failures * 10)));
  return duration_cast<nanoseconds>(duration<double, std::nano>(static_cast<double>(wait.count()) * factor));
}

double RandomUnit() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

nanoseconds Backoff::NextWait() { return BackoffWait(failures_ + 1, max_backoff_, 0.5 + random()); }

asio::awaitable<void> Backoff::BackOff(const util::Context& ctx, const util::Error& err) {
  if (!err) {
    failures_ = 0;
    co_return;
  }
  if (ctx.Done()) co_return;
  const nanoseconds wait = NextWait();
  // The count rises only after the wait is taken, so the first failure waits for failures_ + 1 =
  // 1, about 10ms.
  failures_++;
  if (wait >= log_longer_than) logf_("%s: [v1] backoff: %d msec", name_, duration_cast<milliseconds>(wait).count());
  co_await SleepCtx(ctx, wait);
}

asio::awaitable<void> SleepCtx(const util::Context& ctx, nanoseconds d) {
  if (ctx.Done()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  util::CancelScope scope(ctx);
  co_await timer.async_wait(scope.token());
}

}  // namespace controlclient
