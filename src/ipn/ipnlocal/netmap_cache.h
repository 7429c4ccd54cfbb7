// A profile's last network map on disk, kept when the control server asks
// for it, so that a node that restarts while the server is unreachable
// comes up with the peers it knew. The file holds the map as the server
// would send it whole, and loading runs it through the same map session as
// a map from the server.
#pragma once

#include <memory>
#include <string>

#include "control/controlclient/map_session.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "util/errors.h"

namespace ipnlocal {

// Whether the environment allows the cache (LX_USE_CACHED_NETMAP, on
// unless set false).
bool NetmapCacheAllowed();

class NetmapCache {
 public:
  // The cache of the profile `profile_id` under the variable-data
  // directory `var_root`: profile-data/ID/netmap-cache.
  NetmapCache(const std::string& var_root, const std::string& profile_id);

  // Whether the profile has a place for a cache (a directory and an ID).
  bool usable() const { return !dir_.empty(); }

  // Replaces the cached map in one step, readable by the owner alone.
  util::Error Write(const netmap::NetworkMap& nm) const;
  // The cached map, marked Cached; an error when there is none or it cannot
  // be used (a damaged file is never half-trusted).
  util::Result<std::shared_ptr<const netmap::NetworkMap>> Load(
      const key::NodePrivate& node_key, const controlclient::PacketFilterCompiler& compile) const;
  // Forgets the cached map.
  util::Error Remove() const;

 private:
  std::string dir_;
};

// The map as the control server would send it whole.
lantcfg::MapResponse FullMapResponse(const netmap::NetworkMap& nm);

}  // namespace ipnlocal
