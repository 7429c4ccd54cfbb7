// Outbound sockets of the node's own connections (control server, relays,
// bootstrap lookups, log uploads) are bound to an interface before they
// connect, so that they leave by the host's network and never by a route
// that leads back into the mesh: the interface of the system's default
// route, or, when binding by route is on, the one the route to the
// destination takes.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/hostnet.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace netns {

// A socket handle as the system knows it.
#ifdef _WIN32
using NativeSocket = unsigned long long;
#else
using NativeSocket = int;
#endif

// The system's routing, asked by interface index (0: none).
struct Routes {
  // The interface of the family's default route (AF_INET or AF_INET6); 0
  // when the family has no default route.
  std::function<util::Result<int>(int family)> DefaultInterface;
  // The interface the route to `dst` takes.
  std::function<util::Result<int>(const util::netip::Addr& dst)> InterfaceFor;
  // Whether the interface is the loopback one: routes over it lead to this
  // computer itself.
  std::function<bool(int index)> IsLoopback;
};
// The host's own routing table.
const Routes& SystemRoutes();

// One interface a socket is bound to, for sends of one family.
struct Binding {
  int family = 0;  // AF_INET or AF_INET6
  int ifindex = 0;
  bool operator==(const Binding&) const = default;
};

// The bindings for a socket of `network` ("tcp", "udp", "tcp4", "udp4",
// "tcp6", "udp6") that connects to `address` ("ip:port" or an IP): none
// for this computer's own addresses ("localhost", loopback, and whatever
// the routing table reaches over the loopback interface); else one
// per family the network and the destination allow. A family without a
// default route gets none (the routing table decides, as it would anyway).
util::Result<std::vector<Binding>> Plan(std::string_view network, std::string_view address, bool by_route,
                                        const Routes& routes, const util::Logf& logf);

// Whether sockets are bound by the route to their destination rather than
// to the default route's interface: LX_BIND_TO_INTERFACE_BY_ROUTE, or the
// control server's capability, or this platform's own choice.
bool BindToInterfaceByRoute();
// The control server's capability "bind-to-interface-by-route".
void SetBindToInterfaceByRoute(bool on, const util::Logf& logf);

// Binds `socket`, an open socket of `family` and `network` about to
// connect to `address`, as Plan says; the error aborts the dial.
util::Error Control(std::string_view network, std::string_view address, NativeSocket socket, int family,
                    const util::Logf& logf);

// Control for the TCP sockets util::DialTCP opens.
util::SocketControl DialControl(util::Logf logf);

// Applies one binding to an open socket (the platform's own call).
util::Error Bind(NativeSocket socket, const Binding& binding, const util::Logf& logf);

}  // namespace netns
