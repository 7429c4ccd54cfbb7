#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstring>
#include <map>

#include "net/netmon/monitor.h"

namespace netmon {

namespace {

int PrefixBits(const sockaddr* mask, int family) {
  if (!mask) return family == AF_INET ? 32 : 128;
  const uint8_t* bytes = family == AF_INET ? reinterpret_cast<const uint8_t*>(
                                                 &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr)
                                           : reinterpret_cast<const uint8_t*>(
                                                 &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
  const int n = family == AF_INET ? 4 : 16;
  int bits = 0;
  for (int i = 0; i < n; i++) bits += __builtin_popcount(bytes[i]);
  return bits;
}

}  // namespace

State ReadState() {
  State st;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return st;
  std::map<std::string, Interface> by_name;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    Interface& itf = by_name[ifa->ifa_name];
    itf.Name = ifa->ifa_name;
    itf.Up = ifa->ifa_flags & IFF_UP;
    itf.Loopback = ifa->ifa_flags & IFF_LOOPBACK;
    if (!ifa->ifa_addr) continue;
    const int family = ifa->ifa_addr->sa_family;
    util::netip::Addr addr;
    if (family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      addr = util::netip::Addr::V4(b);
    } else if (family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      addr = util::netip::Addr::V6(b);
    } else {
      continue;
    }
    itf.Prefixes.emplace_back(addr, PrefixBits(ifa->ifa_netmask, family));
  }
  freeifaddrs(list);
  for (auto& [_, itf] : by_name) st.Add(std::move(itf));
  return st;
}

}  // namespace netmon
