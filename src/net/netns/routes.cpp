/*
 * Supplies the host's routing table in the form Plan takes. Default-route and per-destination
 * lookups go to netmon, and loopback detection asks the operating system about the interface
 * index. A missing default route becomes index 0 instead of an error.
 */
#include "net/netmon/routes.h"

#ifdef _WIN32
#include <winsock2.h>
#include <iphlpapi.h>
#include <netioapi.h>
#else
#include <net/if.h>
#endif

#include "net/netns/netns.h"

namespace netns {

namespace {

// A lookup that fails on Windows gives false.
bool IsLoopbackInterface(int index) {
#ifdef _WIN32
  NET_LUID luid{};
  if (ConvertInterfaceIndexToLuid(static_cast<NET_IFINDEX>(index), &luid) != NO_ERROR) return false;
  return luid.Info.IfType == IF_TYPE_SOFTWARE_LOOPBACK;
#else
  char name[IF_NAMESIZE] = {};
  // Off Windows, only an interface named exactly "lo" counts as loopback.
  return if_indextoname(static_cast<unsigned>(index), name) && std::string_view(name) == "lo";
#endif
}

}  // namespace

const Routes& SystemRoutes() {
  static const Routes routes{
      [](int family) -> util::Result<int> {
        auto index = netmon::DefaultRouteInterfaceIndex(family);
        // 0 tells Plan to skip binding for this family; other errors still fail the plan.
        if (!index && index.error().Is(netmon::ErrNoDefaultRoute())) return 0;
        return index;
      },
      netmon::RouteInterfaceIndex,
      IsLoopbackInterface,
  };
  // Built once, on first use.
  return routes;
}

}  // namespace netns
