// Quadratic back-off with a cap and a random factor, for loops that retry a
// failing network step: the n-th consecutive failure waits n*n*10ms (at most
// the cap) times a factor drawn uniformly from [0.5, 1.5).
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"

namespace controlclient {

// The wait before retrying after `failures` consecutive failures.
std::chrono::nanoseconds BackoffWait(int failures, std::chrono::nanoseconds max_backoff, double factor);

// A uniform random number in [0, 1).
double RandomUnit();

class Backoff {
 public:
  Backoff(std::string name, util::Logf logf, std::chrono::nanoseconds max_backoff)
      : name_(std::move(name)), logf_(std::move(logf)), max_backoff_(max_backoff) {}

  // Logged when a wait is at least this long (0: every wait).
  std::chrono::nanoseconds log_longer_than{0};
  // The source of the random factor; RandomUnit by default.
  std::function<double()> random = RandomUnit;

  // Nil `err` resets the count. Otherwise, while `ctx` is alive, counts the
  // failure and sleeps for the next wait (ending early with the context).
  boost::asio::awaitable<void> BackOff(const util::Context& ctx, const util::Error& err);
  // The wait BackOff would sleep for the next failure, without sleeping.
  std::chrono::nanoseconds NextWait();
  void Reset() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  std::string name_;
  util::Logf logf_;
  std::chrono::nanoseconds max_backoff_;
  int failures_ = 0;
};

// Sleeps for `d`, ending early when `ctx` ends.
boost::asio::awaitable<void> SleepCtx(const util::Context& ctx, std::chrono::nanoseconds d);

}  // namespace controlclient
