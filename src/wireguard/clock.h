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

namespace wireguard {

// A clock that moves only when told to, for tests and benchmarks.
class ManualClock : public Clock {
 public:
  Mono Now() override { return now; }
  util::Time Wall() override { return wall; }
  void Advance(std::chrono::nanoseconds d) {
    now += d;
    wall = wall.Add(d);
  }

  Mono now{std::chrono::hours(1)};
  util::Time wall = util::Time::FromUnix(1'700'000'000);
};

}  // namespace wireguard
