// A token bucket: it starts full and refills continuously at a fixed rate.
// Tokens are whatever the caller counts: bytes of a send limit, lines of a
// log limit.
#pragma once

#include <algorithm>
#include <chrono>

namespace util {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(double tokens_per_second, double burst, Clock::time_point now)
      : rate_(tokens_per_second), burst_(burst), tokens_(burst), last_(now) {}

  // Takes `n` tokens when the bucket holds that many now; otherwise takes none.
  bool Take(double n, Clock::time_point now) {
    if (now > last_) {
      tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
      last_ = now;
    }
    if (tokens_ < n) return false;
    tokens_ -= n;
    return true;
  }

 private:
  double rate_, burst_, tokens_;
  Clock::time_point last_;
};

}  // namespace util
