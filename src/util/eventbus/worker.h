// A long-lived task on the loop with its own run context: Stop cancels the
// context, and StopAndWait also waits until the task has returned.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>

#include "util/context.h"
#include "util/eventbus/sync.h"

namespace eventbus {

class worker {
 public:
  explicit worker(asio::any_io_executor executor)
      : ctx_(util::Context::Background(executor).WithCancel()),
        stopped_(std::make_shared<stopFlag>(executor)) {}

  // Runs fn(run context) as a task; fn's closure keeps alive whatever it needs.
  void Start(std::function<asio::awaitable<void>(util::Context)> fn) {
    asio::co_spawn(ctx_.executor(), [fn = std::move(fn), ctx = ctx_]() { return fn(ctx); },
                   [stopped = stopped_](std::exception_ptr) { stopped->Stop(); });
  }
  void Stop() { ctx_.Cancel(); }
  bool Stopped() const { return stopped_->IsStopped(); }
  asio::awaitable<void> Wait() {
    auto stopped = stopped_;
    co_await stopped->Wait();
  }
  asio::awaitable<void> StopAndWait() {
    Stop();
    co_await Wait();
  }

 private:
  util::Context ctx_;
  std::shared_ptr<stopFlag> stopped_;
};

}  // namespace eventbus
