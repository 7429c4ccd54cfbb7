/*
 * Builds the 12-byte TAI64N timestamp of a wall-clock time and compares two of them byte by byte.
 */
#include "wireguard/tai64n.h"

#include <cstring>

namespace wireguard {

// For Unix time 0 the seconds are 2^62 + 10, written as 40 00 00 00 00 00 00 0A; the nanoseconds
// keep only bits 24 to 31.
Timestamp Tai64n(util::Time wall) {
  constexpr uint64_t kBase = (uint64_t{1} << 62) + 10;
  constexpr uint32_t kWhitenMask = ~((uint32_t{1} << 24) - 1);
  uint64_t seconds = kBase + static_cast<uint64_t>(wall.Unix());
  uint32_t nanos = static_cast<uint32_t>(wall.Nanosecond()) & kWhitenMask;
  Timestamp out;
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(seconds >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

bool After(const Timestamp& a, const Timestamp& b) { return std::memcmp(a.data(), b.data(), a.size()) > 0; }

}  // namespace wireguard
