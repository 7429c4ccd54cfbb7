// Which interface the system's routing table sends traffic out of.
#pragma once

#include "util/errors.h"
#include "util/netip/netip.h"

namespace netmon {

// The index of the interface that carries the default route of `family`
// (AF_INET or AF_INET6). Of several default routes the one of lowest metric
// wins, the first listed on a tie; routes over interfaces that are down or
// loopback do not count. ErrNoDefaultRoute when there is none.
util::Result<int> DefaultRouteInterfaceIndex(int family);
const util::Error& ErrNoDefaultRoute();

// The index of the interface the system would send a packet to `dst` from.
util::Result<int> RouteInterfaceIndex(const util::netip::Addr& dst);

}  // namespace netmon
