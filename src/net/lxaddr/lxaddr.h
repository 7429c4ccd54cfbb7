// The mesh's address plan: the ranges mesh addresses are drawn from and the
// service addresses at which a node answers for itself.
#pragma once

#include "util/netip/netip.h"

namespace lxaddr {

// 100.64.0.0/10, the IPv4 range mesh addresses come from.
const util::netip::Prefix& CGNATRange();
// 100.115.92.0/23, inside CGNATRange but never a mesh address (other
// software on the host claims it for its own virtual machines).
const util::netip::Prefix& ReservedCGNATRange();
// fd7a:115c:a1e0::/48, the IPv6 range mesh addresses come from.
const util::netip::Prefix& MeshULARange();
// 100.100.100.100, where the node itself answers DNS and ICMP echo.
const util::netip::Addr& ServiceIP();
// fd7a:115c:a1e0::53, the IPv6 service address.
const util::netip::Addr& ServiceIPv6();
// 0.0.0.0/0 and ::/0, the routes an exit node offers.
const util::netip::Prefix& AllIPv4();
const util::netip::Prefix& AllIPv6();

// Whether `addr` (IPv4-mapped forms included) is a mesh address: inside
// CGNATRange but not ReservedCGNATRange, or inside MeshULARange.
bool IsMeshIP(util::netip::Addr addr);
bool IsMeshIPv4(util::netip::Addr addr);
bool IsMeshIPv6(util::netip::Addr addr);
// Whether `p` is 0.0.0.0/0 or ::/0.
bool IsExitRoute(const util::netip::Prefix& p);

}  // namespace lxaddr
