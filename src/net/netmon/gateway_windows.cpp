// The default gateway from the IPv4 forwarding table.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "net/netmon/monitor.h"

namespace netmon {

namespace {

// The DWORD holds the address in network byte order in memory, so its first byte in memory is the
// first octet.
util::netip::Addr fromDword(DWORD v) {
  const auto* b = reinterpret_cast<const uint8_t*>(&v);  // network byte order
  return util::netip::Addr::V4({b[0], b[1], b[2], b[3]});
}

}  // namespace

std::optional<GatewayAndSelf> GatewayAndSelfIP() {
  ULONG size = 0;
  // The first call, with no buffer, only learns the needed size. Any other result gives up.
  if (GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::vector<uint8_t> buf(size);
  auto* table = reinterpret_cast<MIB_IPFORWARDTABLE*>(buf.data());
  if (GetIpForwardTable(table, &size, FALSE) != NO_ERROR) return std::nullopt;
  const MIB_IPFORWARDROW* best = nullptr;
  for (DWORD i = 0; i < table->dwNumEntries; i++) {
    const auto& r = table->table[i];
    // Only default routes (zero destination and mask) with a real next hop are considered. An
    // on-link default route with next hop 0 is skipped.
    if (r.dwForwardDest != 0 || r.dwForwardMask != 0 || r.dwForwardNextHop == 0) continue;
    // The lowest first metric wins, and on a tie the earlier row is kept.
    if (!best || r.dwForwardMetric1 < best->dwForwardMetric1) best = &r;
  }
  if (!best) return std::nullopt;
  ULONG asize = 0;
  if (GetIpAddrTable(nullptr, &asize, FALSE) != ERROR_INSUFFICIENT_BUFFER) return std::nullopt;
  std::vector<uint8_t> abuf(asize);
  auto* addrs = reinterpret_cast<MIB_IPADDRTABLE*>(abuf.data());
  if (GetIpAddrTable(addrs, &asize, FALSE) != NO_ERROR) return std::nullopt;
  // The own address is the first nonzero address bound to the chosen route's interface index.
  for (DWORD i = 0; i < addrs->dwNumEntries; i++) {
    if (addrs->table[i].dwIndex == best->dwForwardIfIndex && addrs->table[i].dwAddr != 0) {
      return GatewayAndSelf{fromDword(best->dwForwardNextHop), fromDword(addrs->table[i].dwAddr)};
    }
  }
  return std::nullopt;
}

}  // namespace netmon
