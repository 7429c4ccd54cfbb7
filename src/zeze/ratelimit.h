// The send limit a relay server may ask of a client: a token bucket of bytes
// that starts full and refills continuously at a fixed rate.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace zeze {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  TokenBucket(uint64_t bytes_per_second, uint64_t burst, Clock::time_point now)
      : rate_(static_cast<double>(bytes_per_second)), burst_(static_cast<double>(burst)), tokens_(burst_), last_(now) {}

  // Takes `n` tokens when the bucket holds that many now; otherwise takes none.
  bool Take(uint64_t n, Clock::time_point now) {
    if (now > last_) {
      tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
      last_ = now;
    }
    if (tokens_ < static_cast<double>(n)) return false;
    tokens_ -= static_cast<double>(n);
    return true;
  }

 private:
  double rate_, burst_, tokens_;
  Clock::time_point last_;
};

}  // namespace zeze
