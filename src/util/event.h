// An auto-reset event for tasks on one loop: Set() wakes a waiting task (or
// the next one to wait); Wait() returns once the event is set and clears it.
// Waits can be bound to a context, which ends them with its error.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/context.h"
#include "util/errors.h"

namespace util {

class Event {
 public:
  explicit Event(asio::any_io_executor executor) : timer_(executor, asio::steady_timer::time_point::max()) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() {
    set_ = true;
    timer_.cancel();
  }
  bool IsSet() const { return set_; }

  // Returns nil once set (clearing it), or the context's error if it ends first.
  asio::awaitable<Error> Wait(const Context* ctx = nullptr) {
    while (!set_) {
      if (ctx && ctx->Done()) co_return ctx->Err();
      timer_.expires_at(asio::steady_timer::time_point::max());
      if (ctx) {
        CancelScope scope(*ctx);
        co_await timer_.async_wait(scope.token());
      } else {
        co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    }
    set_ = false;
    co_return Error();
  }

 private:
  asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace util
