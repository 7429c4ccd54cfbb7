#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <string>

#include "net/netmon/monitor.h"
#include "util/win32.h"

namespace netmon {

// The adapters as the IP Helper API lists them, with their unicast
// addresses and on-link prefix lengths.
State ReadState() {
  State st;
  ULONG size = 16 * 1024;
  std::string buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return st;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    Interface itf;
    itf.Name = util::win32::Narrow(a->FriendlyName);
    itf.Up = a->OperStatus == IfOperStatusUp;
    itf.Loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      util::netip::Addr addr;
      if (sa->sa_family == AF_INET) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        addr = util::netip::Addr::V4(b);
      } else if (sa->sa_family == AF_INET6) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        addr = util::netip::Addr::V6(b);
      } else {
        continue;
      }
      itf.Prefixes.emplace_back(addr, u->OnLinkPrefixLength);
    }
    st.Add(std::move(itf));
  }
  return st;
}

}  // namespace netmon
