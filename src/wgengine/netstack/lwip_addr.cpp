/*
 * Converts node addresses to and from lwIP's ip_addr_t by copying the raw 4 or 16 address bytes,
 * with the family chosen by Is4 on the way in and by lwIP's type tag on the way out.
 */
#include "wgengine/netstack/lwip_addr.h"

#include <cstring>

namespace netstack {

ip_addr_t ToLwip(const util::netip::Addr& addr) {
  ip_addr_t out;
  if (addr.Is4()) {
    // Zeroing with the ip4 variant also sets the type tag that FromLwip later reads.
    ip_addr_set_zero_ip4(&out);
    auto b = addr.As4();
    std::memcpy(&ip_2_ip4(&out)->addr, b.data(), 4);
  } else {
    ip_addr_set_zero_ip6(&out);
    std::memcpy(ip_2_ip6(&out)->addr, addr.As16().data(), 16);
  }
  return out;
}

util::netip::Addr FromLwip(const ip_addr_t& addr) {
  if (IP_IS_V4_VAL(addr)) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &ip_2_ip4(&addr)->addr, 4);
    return util::netip::Addr::V4(b);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), ip_2_ip6(&addr)->addr, 16);
  return util::netip::Addr::V6(b);
}

}  // namespace netstack
