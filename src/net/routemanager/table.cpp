/*
 * Converts netip addresses to and from the 128-bit big-endian keys the prefix trie compares. It
 * also issues the owner ids a builder uses to tell its own nodes from shared ones, and hashes
 * addresses and prefixes through a bit mixer.
 */
#include "net/routemanager/table.h"

#include <array>

namespace routemanager {

namespace netip = util::netip;

namespace {

uint64_t Load64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

void Store64(uint64_t v, uint8_t* p) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

size_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return static_cast<size_t>(x);
}

}  // namespace

namespace detail {

Bits128 BitsOf(const netip::Addr& a) {
  Bits128 b;
  if (a.Is4()) {
    auto v4 = a.As4();
    b.hi = uint64_t{v4[0]} << 56 | uint64_t{v4[1]} << 48 | uint64_t{v4[2]} << 40 | uint64_t{v4[3]} << 32;
  } else {
    const auto& v6 = a.As16();
    b.hi = Load64(v6.data());
    b.lo = Load64(v6.data() + 8);
  }
  return b;
}

netip::Addr AddrOf(const Bits128& b, bool is4) {
  if (is4) {
    return netip::Addr::V4({static_cast<uint8_t>(b.hi >> 56), static_cast<uint8_t>(b.hi >> 48),
                            static_cast<uint8_t>(b.hi >> 40), static_cast<uint8_t>(b.hi >> 32)});
  }
  std::array<uint8_t, 16> v6;
  Store64(b.hi, v6.data());
  Store64(b.lo, v6.data() + 8);
  return netip::Addr::V6(v6);
}

uint64_t NewOwner() {
  static std::atomic<uint64_t> next{1};
  // Starts at 1, so no builder's id matches the owner 0 of a default node; relaxed order suffices
  // because only distinct values matter.
  return next.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace detail

size_t AddrHash::operator()(const netip::Addr& a) const noexcept {
  detail::Bits128 b = detail::BitsOf(a);
  return Mix(b.hi ^ Mix(b.lo ^ static_cast<uint64_t>(a.BitLen())));
}

size_t PrefixHash::operator()(const netip::Prefix& p) const noexcept {
  return AddrHash{}(p.addr()) ^ Mix(static_cast<uint64_t>(p.bits()) + 0x9e3779b97f4a7c15ULL);
}

}  // namespace routemanager
