/*
 * Handles IPv4 addresses as 32-bit integers built from their four bytes, so range checks become
 * unsigned subtractions and allocation becomes stepping through offsets. AllocateIPv4 scans
 * offsets from the caller's cursor, skipping anything IsAllocatableIPv4 rejects or that is in use.
 */
#include "cmd/brimfolio-control/addresses.h"

namespace controlserver {

namespace {

constexpr uint32_t kRangeBase = (100u << 24) | (64u << 16);  // 100.64.0.0
constexpr uint32_t kRangeSize = 1u << 22;                    // a /10
constexpr uint32_t kExcludedBase = (100u << 24) | (115u << 16) | (92u << 8);  // 100.115.92.0
constexpr uint32_t kExcludedSize = 1u << 9;                                    // a /23
constexpr uint32_t kServiceAddr = (100u << 24) | (100u << 16) | (100u << 8) | 100u;

uint32_t ToUint(netip::Addr a) {
  auto b = a.As4();
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

netip::Addr FromUint(uint32_t v) {
  return netip::Addr::V4({uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
}

}  // namespace

bool IsAllocatableIPv4(netip::Addr a) {
  if (!a.Is4()) return false;
  const uint32_t v = ToUint(a);
  if (v - kRangeBase >= kRangeSize) return false;
  if (v - kExcludedBase < kExcludedSize) return false;
  const uint8_t last = v & 0xFF;
  return v != kServiceAddr && last != 0 && last != 255;
}

netip::Addr IPv6ForIPv4(netip::Addr v4) {
  // The first six bytes give the fd7a:115c:a1e0 prefix; the remaining bytes start as zero.
  std::array<uint8_t, 16> b{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  auto four = v4.As4();
  std::copy(four.begin(), four.end(), b.begin() + 12);
  return netip::Addr::V6(b);
}

util::Result<netip::Addr> AllocateIPv4(const std::set<netip::Addr>& used, uint32_t& cursor) {
  // Tries each of the 4194304 offsets at most once, so a full range ends in the error below.
  for (uint32_t i = 0; i < kRangeSize; ++i) {
    const uint32_t offset = (cursor + i) % kRangeSize;
    netip::Addr a = FromUint(kRangeBase + offset);
    if (!IsAllocatableIPv4(a) || used.count(a)) continue;
    // The cursor moves one past the address found, wrapping to 0 after the last offset.
    cursor = (offset + 1) % kRangeSize;
    return a;
  }
  return util::Error::New("no free mesh address left in 100.64.0.0/10");
}

}  // namespace controlserver
