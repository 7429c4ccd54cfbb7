// TAI64N timestamps of handshake initiations: 8 bytes of seconds (offset by
// 2^62 + 10) and 4 bytes of nanoseconds, both big-endian, so that a later
// timestamp compares greater byte by byte.
#pragma once

#include <array>
#include <cstdint>

#include "util/time.h"

namespace wireguard {

using Timestamp = std::array<uint8_t, 12>;

// The nanoseconds are rounded down to a multiple of 2^24 ns (about 16 ms), so
// that the timestamp does not reveal the sender's clock in fine detail.
Timestamp Tai64n(util::Time wall);
// Whether `a` is strictly later than `b`.
bool After(const Timestamp& a, const Timestamp& b);

}  // namespace wireguard
