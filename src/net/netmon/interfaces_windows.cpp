// The host's adapters from the IP Helper API, with the default route chosen
// as the system ranks routes (route metric plus the adapter's metric).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>

#include <cstring>
#include <string>

#include "net/netmon/adapters_windows.h"
#include "net/netmon/proxy.h"
#include "net/netmon/routes.h"
#include "net/netmon/state.h"
#include "util/format.h"
#include "util/win32.h"

namespace netmon {

namespace {

// An operational adapter gets both Up and Running. The class bits come from the adapter type
// alone, and a type not listed gets none.
uint32_t AdapterFlags(const IP_ADAPTER_ADDRESSES& a) {
  uint32_t f = 0;
  if (a.OperStatus == IfOperStatusUp) f |= FlagUp | FlagRunning;
  switch (a.IfType) {
    case IF_TYPE_ETHERNET_CSMACD:
    case IF_TYPE_IEEE80211:
    case IF_TYPE_IEEE1394:
    case IF_TYPE_ISO88025_TOKENRING: f |= FlagBroadcast | FlagMulticast; break;
    case IF_TYPE_PPP:
    case IF_TYPE_TUNNEL: f |= FlagPointToPoint | FlagMulticast; break;
    case IF_TYPE_SOFTWARE_LOOPBACK: f |= FlagLoopback | FlagMulticast; break;
    case IF_TYPE_ATM: f |= FlagBroadcast | FlagPointToPoint | FlagMulticast; break;
  }
  return f;
}

// A family other than IPv4 or IPv6 yields an invalid Addr, which the prefix loop below drops.
util::netip::Addr AddrOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return util::netip::Addr::V4(b);
  }
  if (sa->sa_family == AF_INET6) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return util::netip::Addr::V6(b);
  }
  return {};
}

}  // namespace

util::Result<State> GetState() {
  auto buf = GetAdapters(AF_UNSPEC);
  if (!buf) return buf.error();
  // A failed lookup of the default route is not fatal; no adapter is then marked as default.
  const auto defaultIndex = DefaultRouteInterfaceIndex(AF_INET);
  State st;
  for (auto* a = FirstAdapter(*buf); a; a = a->Next) {
    Interface itf;
    // An adapter without IPv4 has an IfIndex of 0 and is identified by its IPv6 index instead.
    itf.Index = a->IfIndex != 0 ? static_cast<int>(a->IfIndex) : static_cast<int>(a->Ipv6IfIndex);
    // An MTU of all ones is stored as 0.
    itf.MTU = a->Mtu == ULONG(-1) ? 0 : static_cast<int>(a->Mtu);
    itf.Name = util::win32::Narrow(a->FriendlyName);
    itf.HardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    itf.Flags = AdapterFlags(*a);
    // Only a nonzero IPv4 index can match the default route. The adapter's description is kept
    // only for that one adapter.
    if (defaultIndex.ok() && a->IfIndex != 0 && static_cast<int>(a->IfIndex) == *defaultIndex) {
      st.DefaultRouteInterface = itf.Name;
      itf.Desc = util::win32::Narrow(a->Description);
    }
    std::vector<util::netip::Prefix> prefixes;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const util::netip::Addr addr = AddrOf(u->Address.lpSockaddr);
      // The prefix length is the on-link length the system reports for each unicast address.
      if (addr.IsValid()) prefixes.emplace_back(addr, u->OnLinkPrefixLength);
    }
    st.Add(std::move(itf), std::move(prefixes));
  }
  if (st.AnyInterfaceUp()) {
    st.HTTPProxy = ProxyForDefaultControlServer();
    st.PAC = SystemPACURL();
  }
  return st;
}

}  // namespace netmon
