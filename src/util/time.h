// Wall-clock instants with a zero value of 0001-01-01T00:00:00Z, as the
// system's stored records and wire formats expect, and their RFC 3339 forms.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace util {

class Time {
 public:
  Time() = default;  // the zero time
  static Time Now();
  static Time FromUnix(int64_t sec, int64_t nsec = 0);
  static Time FromUnixNano(int64_t ns) { return FromUnix(0, ns); }
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int64_t UnixNano() const { return sec_ * 1'000'000'000 + nsec_; }
  int32_t Nanosecond() const { return nsec_; }
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(Time earlier) const;
  Time Truncate(std::chrono::nanoseconds d) const;

  // "2006-01-02T15:04:05.999999999Z" in UTC, trailing zeros of the fraction dropped.
  std::string FormatRFC3339Nano() const;
  // "2006-01-02T15:04:05-07:00" in the host's local zone ("Z" when the offset is zero).
  std::string FormatRFC3339Local() const;
  // RFC 3339 with an optional fraction and a "Z" or +hh:mm zone.
  static Result<Time> ParseRFC3339(std::string_view text);

  std::string String() const { return FormatRFC3339Nano(); }
  friend auto operator<=>(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
};

}  // namespace util
