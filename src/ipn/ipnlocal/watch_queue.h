// The queue between the backend, which publishes without waiting, and one
// watcher, which consumes on its own task. Used on the node's loop only.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ipn/notify.h"
#include "util/context.h"

namespace ipnlocal {

class WatchQueue {
 public:
  static constexpr size_t kCapacity = 128;

  explicit WatchQueue(boost::asio::any_io_executor executor) : wake_(executor) {}

  // Adds `n` unless the queue is full or closed; false when it was not added.
  bool TryPush(ipn::Notify n);
  // Adds `n` whatever the queue holds (for watchers that must never be dropped).
  void Push(ipn::Notify n);
  // Throws away what is queued, queues `last` and closes the queue.
  void CloseWith(ipn::Notify last);
  bool Closed() const { return closed_; }
  size_t Size() const { return items_.size(); }

  // The next notification; nothing once the queue is closed and drained or
  // `ctx` has ended.
  boost::asio::awaitable<std::optional<ipn::Notify>> Pop(const util::Context& ctx);

 private:
  void Wake() { wake_.cancel(); }

  std::deque<ipn::Notify> items_;
  bool closed_ = false;
  boost::asio::steady_timer wake_;
};

}  // namespace ipnlocal
