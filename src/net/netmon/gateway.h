// The likely home router and this computer's address on its network, which
// port mapping talks to.
#pragma once

#include <optional>

#include "net/netmon/routes.h"
#include "net/netmon/state.h"

namespace netmon {

struct GatewayAndSelf {
  util::netip::Addr Gateway;
  util::netip::Addr Self;
  friend bool operator==(const GatewayAndSelf&, const GatewayAndSelf&) = default;
};

// Completes what the routing table said: when it gave no own address, the
// first IPv4 address of an up interface whose prefix holds the gateway,
// provided both are private (a home network, not a provider's).
std::optional<GatewayAndSelf> GatewayAndSelfFrom(const DefaultGateway& route, const State& st);

}  // namespace netmon
