// Which interface the system's routing table sends traffic out of.
#pragma once

#include "util/errors.h"
#include "util/netip/netip.h"

namespace netmon {

// The index of the interface that carries the default route of `family`
// (AF_INET or AF_INET6). Of several default routes the one of lowest metric
// wins, the first listed on a tie; routes over interfaces that are down or
// loopback, or over the mesh's own interface, do not count.
// ErrNoDefaultRoute when there is none.
util::Result<int> DefaultRouteInterfaceIndex(int family);
const util::Error& ErrNoDefaultRoute();

// The index of the interface the system would send a packet to `dst` from.
util::Result<int> RouteInterfaceIndex(const util::netip::Addr& dst);

// The gateway of the IPv4 default route (loopback routes aside), and this
// computer's address on it when the route names one (else the zero Addr).
struct DefaultGateway {
  util::netip::Addr gateway;
  util::netip::Addr self;
};
util::Result<DefaultGateway> LikelyHomeRouter();

}  // namespace netmon
