// One snapshot of the host's network: its interfaces with their addresses,
// the interface of the default route and the proxy settings.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/netip/netip.h"

namespace netmon {

// Interface flags, one bit each.
inline constexpr uint32_t FlagUp = 1;
inline constexpr uint32_t FlagBroadcast = 2;
inline constexpr uint32_t FlagLoopback = 4;
inline constexpr uint32_t FlagPointToPoint = 8;
inline constexpr uint32_t FlagMulticast = 16;
inline constexpr uint32_t FlagRunning = 32;

struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::vector<uint8_t> HardwareAddr;
  uint32_t Flags = 0;
  // Addresses the platform supplies in place of the system's list.
  std::vector<util::netip::Prefix> AltAddrs;
  // The adapter's description; set for the default-route interface only.
  std::string Desc;

  bool IsUp() const { return Flags & FlagUp; }
  bool IsLoopback() const { return Flags & FlagLoopback; }
  friend bool operator==(const Interface&, const Interface&) = default;
};

struct State {
  // Each interface's prefixes in the order the system reports them.
  std::map<std::string, std::vector<util::netip::Prefix>> InterfaceIPs;
  std::map<std::string, Interface> Interfaces;
  // Whether an up interface other than the mesh's own has a usable address
  // of that family.
  bool HaveV6 = false;
  bool HaveV4 = false;
  bool IsExpensive = false;  // a metered link; never known here
  // The interface carrying the IPv4 default route; empty when none.
  std::string DefaultRouteInterface;
  // The proxy for an HTTPS request to the default control server, and the
  // proxy auto-configuration URL; empty when none.
  std::string HTTPProxy;
  std::string PAC;

  bool AnyInterfaceUp() const { return HaveV4 || HaveV6; }
  // Records an interface and its prefixes, noting the families it brings.
  void Add(Interface itf, std::vector<util::netip::Prefix> prefixes);
  // The interface's prefixes: its AltAddrs when it has them.
  const std::vector<util::netip::Prefix>* Prefixes(const std::string& name) const;
  // Up interfaces with addresses, the default route and the families.
  std::string String() const;

  friend bool operator==(const State&, const State&) = default;
};

// The host's network now (read by the platform's own file).
util::Result<State> GetState();

// An IPv4 address that can reach beyond this host: not loopback and, as no
// cloud environment that routes link-local addresses is recognised here,
// not link-local.
bool IsUsableV4(const util::netip::Addr& a);
// An IPv6 address that can reach beyond this host: global unicast
// (2000::/3), or unique-local (fc00::/7) outside the mesh's own range.
bool IsUsableV6(const util::netip::Addr& a);
// 224.0.0.0/24 and ff02::/16.
bool IsLinkLocalMulticast(const util::netip::Addr& a);
// Whether the interface is the mesh's own (a TUN device of this program).
bool IsMeshInterface(std::string_view name);
// Whether an up interface has an address in 100.64.0.0/10.
bool HasCGNATInterface(const State& st);

// This computer's addresses for endpoint discovery, each list sorted.
struct LocalAddrs {
  std::vector<util::netip::Addr> regular;   // private addresses and public IPv4 addresses
  std::vector<util::netip::Addr> loopback;  // loopback addresses and those of loopback interfaces
};
// Skips interfaces that are down or belong to other overlay networks, the
// mesh's own addresses, and link-local ones.
LocalAddrs LocalAddresses(const State& st);

}  // namespace netmon
