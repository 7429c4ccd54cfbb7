// The backend's side of the peer configuration: it feeds the route manager
// with the peers of every network map and the route preferences, answers the
// WireGuard device's questions (which allowed IPs a peer has, which peer an
// outbound packet goes to), and hands the outbound table to the data plane.
// One instance belongs to one node state (one login profile). Every call
// comes from the node's loop, so nothing here takes a lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "lantcfg/node.h"
#include "net/routemanager/routemanager.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "util/logger.h"
#include "util/netip/netip.h"
#include "wgengine/wgcfg/wgcfg.h"

namespace ipnlocal {

class PeerRoutes {
 public:
  // The data plane's per-peer source rewriting and jailing: the node's own
  // first IPv4 and IPv6 mesh addresses and the outbound table, or unset
  // addresses and no table to clear them.
  using SetPeerRoutesFunc = std::function<void(util::netip::Addr native4, util::netip::Addr native6,
                                               std::shared_ptr<const routemanager::OutboundTable> table)>;
  // Extra prefixes a peer may carry, by its key.
  using ExtraAllowedIPsFunc = std::function<std::vector<util::netip::Prefix>(const key::NodePublic& peer)>;

  struct PeersUpdate {
    // Keys whose device entries must be refreshed (SyncDevicePeer).
    routemanager::PeersWithRouteChanges RouteChanges;
    // Peers whose discovery key changed: they need a new handshake
    // (MarkDevicePeerForHandshake).
    std::vector<key::NodePublic> DiscoChanged;
  };

  explicit PeerRoutes(util::Logf logf = {});
  PeerRoutes(const PeerRoutes&) = delete;
  PeerRoutes& operator=(const PeerRoutes&) = delete;

  // Takes the peers of a newly stored map (null: no map, no peers): removes
  // the peers that left, upserts the others and reports what changed.
  PeersUpdate updatePeers(const netmap::NetworkMap* nm);

  // The route preferences. The exit node is named by stable ID and resolved
  // among the current peers (none when empty or unknown).
  routemanager::PeersWithRouteChanges updateRouteManagerPrefs(const lantcfg::StableNodeID& exit_node_id,
                                                              bool exit_node_selected, bool route_all,
                                                              bool one_cgnat);

  // Asks `hook` for every current peer's extra allowed IPs and installs them.
  routemanager::PeersWithRouteChanges updateRouteManagerExtras(const ExtraAllowedIPsFunc& hook);

  // The allowed IPs of the current peer with this key; nothing when the key
  // is unknown or the peer has none.
  std::optional<std::vector<util::netip::Prefix>> PeerAllowedIPs(const key::NodePublic& peer) const;

  // What the device is told about a peer; nothing for an unknown peer.
  std::optional<wgcfg::PeerConfig> peerConfig(const key::NodePublic& peer) const;

  // The peer an outbound packet to `dst` goes to: the peer that has `dst` as
  // one of its own addresses, else the carrier of the longest prefix that
  // contains it.
  std::optional<key::NodePublic> lookupPeerByIP(const util::netip::Addr& dst) const;

  // Installs the data plane's function; until then setDataPlanePeerRoutes
  // does nothing.
  void SetDataPlanePeerRoutesFunc(SetPeerRoutesFunc fn) { setPeerRoutes_ = std::move(fn); }
  // Tells the data plane the current outbound table when some peer is
  // jailed or has a masquerade address, and clears it otherwise.
  void setDataPlanePeerRoutes() const;

  // The routes the operating system would get, sorted.
  std::vector<util::netip::Prefix> OSRoutes() const { return rm_.OSRoutes()->Prefixes(); }
  const routemanager::RouteManager& routeManager() const { return rm_; }

 private:
  util::Logf logf_;
  routemanager::RouteManager rm_;
  SetPeerRoutesFunc setPeerRoutes_;

  // The peers of the current map, and indexes over them.
  std::unordered_map<lantcfg::NodeID, netmap::NodeView> peers_;
  std::unordered_map<key::NodePublic, lantcfg::NodeID> byKey_;
  std::unordered_map<util::netip::Addr, key::NodePublic, routemanager::AddrHash> byAddr_;
  util::netip::Addr native4_, native6_;
};

// Whether some peer of the map routes more than its own mesh addresses.
bool AnyPeersAdvertiseRoutes(const netmap::NetworkMap& nm);

}  // namespace ipnlocal
