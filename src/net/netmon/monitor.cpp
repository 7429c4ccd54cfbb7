#include "net/netmon/monitor.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>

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

bool IsGlobalUnicast6(const util::netip::Addr& a) {
  const auto b = a.As16();
  if (b[0] == 0xff) return false;                       // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return !a.IsUnspecified() && !(b[15] == 1 && std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }));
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
    if (!itf.Up || itf.Loopback) continue;
    if (addr.Is4()) st.HaveV4 = true;
    if (addr.Is6() && IsGlobalUnicast6(addr)) st.HaveV6 = true;
  }
  freeifaddrs(list);
  for (auto& [_, itf] : by_name) st.Interfaces.push_back(std::move(itf));
  return st;
}

LocalAddrs LocalAddresses(const State& st) {
  using util::netip::Addr;
  static const util::netip::Prefix meshV4 = util::netip::Prefix::Parse("100.64.0.0/10").value();
  static const util::netip::Prefix meshV6 = util::netip::Prefix::Parse("fd7a:115c:a1e0::/48").value();
  LocalAddrs out;
  for (const auto& itf : st.Interfaces) {
    if (!itf.Up || itf.Name.starts_with("zt") || itf.Name == "wt0" || itf.Name.find("ZeroTier") != std::string::npos) {
      continue;
    }
    for (const auto& p : itf.Prefixes) {
      const Addr a = p.addr();
      if (meshV4.Contains(a) || meshV6.Contains(a) || a.IsLinkLocalUnicast() || a.IsMulticast() || a.IsUnspecified()) {
        continue;
      }
      if (itf.Loopback || a.IsLoopback()) {
        out.loopback.push_back(a);
      } else if (a.IsPrivate() || a.Is4()) {
        out.regular.push_back(a);
      }
    }
  }
  std::sort(out.regular.begin(), out.regular.end());
  std::sort(out.loopback.begin(), out.loopback.end());
  return out;
}

std::string State::String() const {
  std::string s = "interfaces.State{v4=" + std::string(HaveV4 ? "true" : "false") +
                  " v6=" + std::string(HaveV6 ? "true" : "false") + " ifs={";
  bool first = true;
  for (const auto& itf : Interfaces) {
    if (!itf.Up || itf.Prefixes.empty()) continue;
    if (!first) s += " ";
    first = false;
    s += itf.Name + ":[";
    for (size_t i = 0; i < itf.Prefixes.size(); i++) s += (i ? " " : "") + itf.Prefixes[i].String();
    s += "]";
  }
  return s + "}}";
}

}  // namespace netmon
