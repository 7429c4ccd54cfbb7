// Counts running tasks of one loop so that a caller can wait until all of
// them have returned.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace nethelper {

class TaskCounter {
 public:
  explicit TaskCounter(boost::asio::any_io_executor executor)
      : wake_(executor, boost::asio::steady_timer::time_point::max()) {}

  void Add() { ++running_; }
  void Done() {
    if (--running_ == 0) wake_.cancel();
  }
  boost::asio::awaitable<void> Wait() {
    while (running_ > 0) co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  int running_ = 0;
  boost::asio::steady_timer wake_;
};

}  // namespace nethelper
