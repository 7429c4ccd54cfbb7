// The mesh address plan: which IPv4 addresses may be handed to nodes, and
// the IPv6 address that goes with each.
#pragma once

#include <cstdint>
#include <set>

#include "util/errors.h"
#include "util/netip/netip.h"

namespace controlserver {

namespace netip = util::netip;

// Whether `a` may be given to a node: inside 100.64.0.0/10, outside
// 100.115.92.0/23, not the service address 100.100.100.100, and not ending
// in .0 or .255 (tools treat those as network and broadcast addresses).
bool IsAllocatableIPv4(netip::Addr a);

// fd7a:115c:a1e0:: with the four bytes of `v4` as its last 32 bits, so a
// unique IPv4 address gives a unique IPv6 address.
netip::Addr IPv6ForIPv4(netip::Addr v4);

// The first allocatable address not in `used`, searching upwards from
// offset `cursor` into 100.64.0.0/10 and wrapping around; `cursor` moves past
// the address found, so addresses of removed nodes are not reused at once.
util::Result<netip::Addr> AllocateIPv4(const std::set<netip::Addr>& used, uint32_t& cursor);

}  // namespace controlserver
