// Time as the device sees it: a monotonic clock for timers and a wall clock
// for handshake timestamps and statistics, both injectable.
#pragma once

#include <chrono>

#include "util/time.h"

namespace wireguard {

using Mono = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Mono Now() = 0;
  virtual util::Time Wall() = 0;
};

class SystemClock : public Clock {
 public:
  Mono Now() override { return std::chrono::steady_clock::now(); }
  util::Time Wall() override { return util::Time::Now(); }
};

}  // namespace wireguard
