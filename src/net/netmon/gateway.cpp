/*
 * Pairs the default gateway with this host's own address on the gateway's network, filling in the
 * own address from the interface snapshot when the route lacks one.
 */
#include "net/netmon/gateway.h"

namespace netmon {

std::optional<GatewayAndSelf> GatewayAndSelfFrom(const DefaultGateway& route, const State& st) {
  if (!route.gateway.IsValid()) return std::nullopt;
  if (route.self.IsValid()) return GatewayAndSelf{route.gateway, route.self};
  // Searching by prefix is done only for a private gateway; a public one without an own address
  // yields nothing.
  if (!route.gateway.IsPrivate()) return std::nullopt;
  for (const auto& [name, itf] : st.Interfaces) {
    if (!itf.IsUp()) continue;
    const auto* prefixes = st.Prefixes(name);
    if (!prefixes) continue;
    for (const auto& p : *prefixes) {
      if (p.addr().Is4() && p.addr().IsPrivate() && p.Contains(route.gateway)) {
        return GatewayAndSelf{route.gateway, p.addr()};
      }
    }
  }
  return std::nullopt;
}

}  // namespace netmon
