#include "net/netmon/routes.h"
#include "net/netns/netns.h"

namespace netns {

const Routes& SystemRoutes() {
  static const Routes routes{
      [](int family) -> util::Result<int> {
        auto index = netmon::DefaultRouteInterfaceIndex(family);
        if (!index && index.error().Is(netmon::ErrNoDefaultRoute())) return 0;
        return index;
      },
      netmon::RouteInterfaceIndex,
  };
  return routes;
}

}  // namespace netns
