// Waiting primitives for tasks on the bus's loop. A stopFlag goes from open to
// stopped once and wakes everyone waiting for it; a wakeup is a reusable
// "something arrived" signal for one waiting task.
#pragma once

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/context.h"

namespace eventbus {

namespace asio = boost::asio;

class stopFlag {
 public:
  explicit stopFlag(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  stopFlag(const stopFlag&) = delete;
  stopFlag& operator=(const stopFlag&) = delete;

  // Stops the flag on the loop; true when this call did it.
  bool Stop() {
    if (stopped_.exchange(true)) return false;
    if (waiters_) waiters_->cancel();
    return true;
  }
  // Safe from any thread.
  bool IsStopped() const { return stopped_.load(std::memory_order_acquire); }

  // Completes once stopped.
  asio::awaitable<void> Wait() {
    while (!IsStopped()) co_await Park(nullptr);
  }
  // True once stopped; false when `ctx` ends first.
  asio::awaitable<bool> Wait(const util::Context& ctx) {
    while (!IsStopped()) {
      if (ctx.Done()) co_return false;
      co_await Park(&ctx);
    }
    co_return true;
  }

 private:
  asio::awaitable<void> Park(const util::Context* ctx) {
    // The timer is made on first use: most flags are never waited for.
    if (!waiters_) waiters_ = std::make_unique<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
    if (ctx) {
      util::CancelScope scope(*ctx);
      co_await waiters_->async_wait(scope.token());
    } else {
      co_await waiters_->async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::any_io_executor executor_;
  std::atomic<bool> stopped_{false};
  std::unique_ptr<asio::steady_timer> waiters_;
};

class wakeup {
 public:
  explicit wakeup(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}

  void Notify() {
    pending_ = true;
    timer_.cancel();
  }
  // True once notified (consuming it); false when `ctx` ends first.
  asio::awaitable<bool> Wait(const util::Context& ctx) {
    while (!pending_) {
      if (ctx.Done()) co_return false;
      timer_.expires_at(asio::steady_timer::time_point::max());
      util::CancelScope scope(ctx);
      co_await timer_.async_wait(scope.token());
    }
    pending_ = false;
    co_return true;
  }

 private:
  asio::steady_timer timer_;
  bool pending_ = false;
};

}  // namespace eventbus
