// Conversions between our address types and lwIP's.
#pragma once

#include "lwip/ip_addr.h"
#include "util/netip/netip.h"

namespace netstack {

ip_addr_t ToLwip(const util::netip::Addr& addr);
util::netip::Addr FromLwip(const ip_addr_t& addr);

}  // namespace netstack
