// Route lookups through the IP Helper API: the forwarding table for the
// default route (route metric plus the interface's metric, as the system
// itself ranks them), and the system's choice for a destination.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <map>
#include <optional>

#include "net/netmon/adapters_windows.h"
#include "net/netmon/routes.h"
#include "net/netmon/state.h"
#include "util/format.h"
#include "util/win32.h"

namespace netmon {

namespace {

// The metric for `family` of each adapter whose default routes count: up,
// not loopback, not the mesh's own, with the family enabled.
util::Result<std::map<uint64_t, ULONG>> UsableAdapterMetrics(int family) {
  auto buf = GetAdapters(static_cast<ULONG>(family));
  if (!buf) return buf.error();
  std::map<uint64_t, ULONG> out;
  for (auto* a = FirstAdapter(*buf); a; a = a->Next) {
    if (a->IfType == IF_TYPE_SOFTWARE_LOOPBACK || a->OperStatus != IfOperStatusUp) continue;
    if (IsMeshInterface(util::win32::Narrow(a->FriendlyName))) continue;
    const bool enabled = family == AF_INET ? a->Ipv4Enabled : a->Ipv6Enabled;
    if (!enabled) continue;
    out[a->Luid.Value] = family == AF_INET ? a->Ipv4Metric : a->Ipv6Metric;
  }
  return out;
}

// The default route of lowest total metric, the first listed on a tie.
util::Result<MIB_IPFORWARD_ROW2> BestDefaultRoute(int family) {
  auto metrics = UsableAdapterMetrics(family);
  if (!metrics) return metrics.error();
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  if (const DWORD rc = GetIpForwardTable2(static_cast<ADDRESS_FAMILY>(family), &table); rc != NO_ERROR) {
    return util::Errorf("GetIpForwardTable2: error %d", int(rc));
  }
  std::optional<MIB_IPFORWARD_ROW2> best;
  uint64_t bestMetric = 0;
  for (ULONG i = 0; i < table->NumEntries; i++) {
    const MIB_IPFORWARD_ROW2& r = table->Table[i];
    if (r.DestinationPrefix.PrefixLength != 0) continue;
    auto adapter = metrics->find(r.InterfaceLuid.Value);
    if (adapter == metrics->end()) continue;
    const uint64_t metric = uint64_t{r.Metric} + adapter->second;
    if (!best || metric < bestMetric) {
      best = r;
      bestMetric = metric;
    }
  }
  FreeMibTable(table);
  if (!best) return ErrNoDefaultRoute();
  return *best;
}

}  // namespace

util::Result<int> DefaultRouteInterfaceIndex(int family) {
  if (family != AF_INET && family != AF_INET6) return util::Errorf("unsupported address family %d", family);
  auto best = BestDefaultRoute(family);
  if (!best) return best.error();
  return static_cast<int>(best->InterfaceIndex);
}

util::Result<DefaultGateway> LikelyHomeRouter() {
  auto best = BestDefaultRoute(AF_INET);
  if (!best) return best.error();
  const auto& hop = best->NextHop.Ipv4.sin_addr;
  const auto* b = reinterpret_cast<const uint8_t*>(&hop);
  const auto gw = util::netip::Addr::V4({b[0], b[1], b[2], b[3]});
  if (gw.IsUnspecified() || gw.IsLoopback()) return util::Error::New("default route without a gateway");
  return DefaultGateway{gw, {}};
}

util::Result<int> RouteInterfaceIndex(const util::netip::Addr& dst) {
  if (!dst.IsValid()) return util::Error::New("no destination address");
  const util::netip::Addr a = dst.Unmap();
  sockaddr_storage ss{};
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, a.As16().data() + 12, 4);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, a.As16().data(), 16);
  }
  DWORD index = 0;
  if (const DWORD rc = GetBestInterfaceEx(reinterpret_cast<sockaddr*>(&ss), &index); rc != NO_ERROR) {
    return util::Errorf("route to %v: GetBestInterfaceEx error %d", a.String(), int(rc));
  }
  return static_cast<int>(index);
}

}  // namespace netmon
