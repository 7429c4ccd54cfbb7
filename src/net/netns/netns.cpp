#include "net/netns/netns.h"

#include <atomic>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include "util/envknob.h"
#include "util/hostport.h"

namespace netns {

namespace {

#ifdef _WIN32
constexpr bool kPlatformBindsByRoute = false;
#else
// Without a TUN device no route of this host leads into the mesh, so the
// route to the destination is always the right one, and binding to the
// default route's interface would only cut off destinations on other links.
constexpr bool kPlatformBindsByRoute = true;
#endif

std::atomic<bool> by_route_capability{false};

const char* FamilyName(int family) { return family == AF_INET ? "AF_INET" : "AF_INET6"; }

}  // namespace

bool BindToInterfaceByRoute() {
  static const bool from_env = util::EnvBool("LX_BIND_TO_INTERFACE_BY_ROUTE");
  return kPlatformBindsByRoute || from_env || by_route_capability.load();
}

void SetBindToInterfaceByRoute(bool on, const util::Logf& logf) {
  if (by_route_capability.exchange(on) != on) logf("netns: bindToInterfaceByRoute changed to %v", on);
}

util::Result<std::vector<Binding>> Plan(std::string_view network, std::string_view address, bool by_route,
                                        const Routes& routes, const util::Logf& logf) {
  auto hp = util::SplitHostPort(address);
  const std::string host = hp ? hp->host : std::string(address);
  if (host == "localhost") return std::vector<Binding>{};
  bool v4 = !network.ends_with('6'), v6 = !network.ends_with('4');
  auto dst = util::netip::Addr::Parse(host);
  int route = 0;  // the interface the route to the destination takes
  if (dst) {
    const auto ip = dst->Unmap();
    if (ip.IsLoopback()) return std::vector<Binding>{};
    v4 = v4 && ip.Is4();
    v6 = v6 && ip.Is6();
    // This computer's own addresses are reached over the loopback interface,
    // and a socket bound to any interface could not reach them at all.
    auto via = routes.InterfaceFor(ip);
    if (via && routes.IsLoopback(*via)) return std::vector<Binding>{};
    if (!via && by_route) return util::Errorf("getInterfaceIndex(%v): %w", ip, via.error());
    if (via) route = *via;
  } else {
    logf("[unexpected] netns: error parsing address %q: %v", address, dst.error());
  }

  std::vector<Binding> out;
  for (int family : {AF_INET, AF_INET6}) {
    if (!(family == AF_INET ? v4 : v6)) continue;
    int index = by_route ? route : 0;
    if (index == 0) {
      auto def = routes.DefaultInterface(family);
      if (!def) return util::Errorf("defaultInterfaceIndex(%s): %w", FamilyName(family), def.error());
      index = *def;
    }
    if (index != 0) out.push_back({family, index});
  }
  return out;
}

util::Error Control(std::string_view network, std::string_view address, NativeSocket socket, int family,
                    const util::Logf& logf) {
  auto plan = Plan(network, address, BindToInterfaceByRoute(), SystemRoutes(), logf);
  if (!plan) return plan.error();
  for (const Binding& b : *plan) {
    if (b.family != family) continue;
    if (auto err = Bind(socket, b, logf)) return err;
  }
  return {};
}

util::SocketControl DialControl(util::Logf logf) {
  return [logf = std::move(logf)](boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp::endpoint& to) {
    return Control("tcp", util::EndpointString(to), socket.native_handle(), to.protocol().family(), logf);
  };
}

}  // namespace netns
