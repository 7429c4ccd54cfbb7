// The default gateway from the kernel's IPv4 routing table.
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "net/netmon/monitor.h"

namespace netmon {

namespace {

// A default route counts only when both bits are set: the route is up and it goes through a
// gateway.
constexpr unsigned kRouteUp = 0x1, kRouteGateway = 0x2;

// /proc/net/route writes addresses as the hex of their bytes in host order
// (little endian here).
util::netip::Addr fromProcHex(uint32_t v) {
  // The lowest byte is the first octet. The field 0101A8C0 parses to 0x0101A8C0 and gives
  // 192.168.1.1.
  return util::netip::Addr::V4({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                                static_cast<uint8_t>(v >> 24)});
}

}  // namespace

std::optional<GatewayAndSelf> GatewayAndSelfIP() {
  std::ifstream in("/proc/net/route");
  std::string line, bestIf;
  util::netip::Addr bestGW;
  // Starting at the maximum lets the first matching route win. On equal metrics the earlier line
  // is kept.
  unsigned bestMetric = ~0u;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string ifName;
    unsigned dest = 0, gw = 0, flags = 0, refcnt = 0, use = 0, metric = 0, mask = 0;
    // The stream switches base mid-line: destination, gateway, flags and mask are hex, while
    // refcount, use and metric are decimal. A line that fails to parse leaves `f` false and is
    // skipped.
    f >> ifName >> std::hex >> dest >> gw >> flags >> std::dec >> refcnt >> use >> metric >> std::hex >> mask;
    if (!f || dest != 0 || mask != 0 || (flags & (kRouteUp | kRouteGateway)) != (kRouteUp | kRouteGateway)) continue;
    if (metric < bestMetric) {
      bestMetric = metric;
      bestIf = ifName;
      bestGW = fromProcHex(gw);
    }
  }
  if (bestIf.empty()) return std::nullopt;
  // The own address is the interface's IPv4 address whose prefix holds the gateway, else its first
  // IPv4 address. If the interface has no IPv4 address, nothing is returned.
  for (const auto& itf : ReadState().Interfaces) {
    if (itf.Name != bestIf) continue;
    for (const auto& p : itf.Prefixes) {
      if (p.addr().Is4() && p.Contains(bestGW)) return GatewayAndSelf{bestGW, p.addr()};
    }
    for (const auto& p : itf.Prefixes) {
      if (p.addr().Is4()) return GatewayAndSelf{bestGW, p.addr()};
    }
  }
  return std::nullopt;
}

}  // namespace netmon
