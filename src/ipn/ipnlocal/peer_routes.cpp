/*
 * Keeps the route manager's peer set in step with each network map and answers device and packet
 * lookups from indexes rebuilt for every map. updatePeers must see a map before the preferences
 * and extras calls, because those resolve against peers_. Each update opens a Mutation with Begin
 * and returns the Changes from Commit. byKey_ turns a node key into the ID the route manager uses.
 * byAddr_ gives exact single-IP hits before the outbound table is consulted.
 */
#include "ipn/ipnlocal/peer_routes.h"

#include <algorithm>
#include <utility>

#include "net/lxaddr/lxaddr.h"

namespace ipnlocal {

namespace netip = util::netip;

PeerRoutes::PeerRoutes(util::Logf logf) : logf_(logf), rm_(logf) {}

// A null map counts as an empty peer list, so every stored peer is removed. next is built first so
// removals are known before any upsert.
PeerRoutes::PeersUpdate PeerRoutes::updatePeers(const netmap::NetworkMap* nm) {
  static const std::vector<netmap::NodeView> kNoPeers;
  const std::vector<netmap::NodeView>& peers = nm ? nm->Peers : kNoPeers;
  PeersUpdate update;
  std::unordered_map<lantcfg::NodeID, netmap::NodeView> next;
  routemanager::Mutation m = rm_.Begin();
  next.reserve(peers.size());
  for (const netmap::NodeView& peer : peers) {
    // emplace keeps the first view for a duplicate ID; the check below relies on this.
    if (peer) next.emplace(peer->ID, peer);
  }
  for (const auto& [id, _] : peers_) {
    // Removals share the mutation with the upserts, so a single Commit reports them together.
    if (!next.count(id)) m.RemovePeer(id);
  }
  for (const netmap::NodeView& peer : peers) {
    if (!peer || next.at(peer->ID) != peer) continue;  // a duplicate ID: the first record counts
    auto old = peers_.find(peer->ID);
    // Records are never changed once made: the same record needs no upsert.
    if (old != peers_.end() && old->second == peer) continue;
    m.UpsertPeer(*peer);
    // A peer that is new has no earlier disco key to compare against.
    if (old == peers_.end()) continue;
    const key::DiscoPublic& was = old->second->DiscoKey;
    const key::DiscoPublic& now = peer->DiscoKey;
    // Only a change between two non-zero keys is reported; a key that appears or vanishes is not.
    if (!was.IsZero() && !now.IsZero() && was != now) {
      logf_("nodeBackend: peer %s disco key changed from %q to %q", peer->Key.ShortString(), was.String(),
            now.String());
      update.DiscoChanged.push_back(peer->Key);
    }
  }
  update.RouteChanges = m.Commit().Changes;

  // The indexes are rebuilt from scratch, so nothing of a departed peer survives.
  peers_ = std::move(next);
  byKey_.clear();
  byAddr_.clear();
  byKey_.reserve(peers_.size());
  byAddr_.reserve(peers_.size() * 2);
  // In map order (by ID), so that a duplicate goes to the lower ID.
  for (const netmap::NodeView& peer : peers) {
    if (!peer) continue;
    byKey_.try_emplace(peer->Key, peer->ID);
    for (const netip::Prefix& a : peer->Addresses) {
      // Only /32 and /128 addresses go into the exact table; wider prefixes are found through the
      // outbound table.
      if (a.IsSingleIP()) byAddr_.try_emplace(a.addr(), peer->Key);
    }
  }
  native4_ = netip::Addr();
  native6_ = netip::Addr();
  if (nm) {
    for (const netip::Prefix& a : nm->SelfNode.Addresses) {
      if (!a.IsSingleIP()) continue;
      if (a.addr().Is4() && !native4_.IsValid()) native4_ = a.addr();
      if (a.addr().Is6() && !native6_.IsValid()) native6_ = a.addr();
      if (native4_.IsValid() && native6_.IsValid()) break;
    }
  }
  return update;
}

routemanager::PeersWithRouteChanges PeerRoutes::updateRouteManagerPrefs(const lantcfg::StableNodeID& exit_node_id,
                                                                        bool exit_node_selected, bool route_all,
                                                                        bool one_cgnat) {
  routemanager::Prefs prefs;
  // A linear search by stable ID. An empty or unknown ID leaves ExitNodeID at its default.
  if (!exit_node_id.empty()) {
    for (const auto& [id, peer] : peers_) {
      if (peer->StableID == exit_node_id) {
        prefs.ExitNodeID = id;
        break;
      }
    }
  }
  prefs.ExitNodeSelected = exit_node_selected;
  prefs.RouteAll = route_all;
  routemanager::LantnetConfig cfg;
  cfg.OneCGNAT = one_cgnat;
  routemanager::Mutation m = rm_.Begin();
  // Prefs and config go in one mutation, so they commit together.
  m.SetPrefs(prefs);
  m.SetConfig(cfg);
  return m.Commit().Changes;
}

routemanager::PeersWithRouteChanges PeerRoutes::updateRouteManagerExtras(const ExtraAllowedIPsFunc& hook) {
  // A null hook installs an empty map and so clears earlier extras. Peers whose list is empty are
  // left out.
  routemanager::ExtrasMap extras;
  if (hook) {
    for (const auto& [id, peer] : peers_) {
      std::vector<netip::Prefix> pfxs = hook(peer->Key);
      if (!pfxs.empty()) extras.emplace(id, std::move(pfxs));
    }
  }
  routemanager::Mutation m = rm_.Begin();
  m.SetExtras(std::move(extras));
  return m.Commit().Changes;
}

std::optional<std::vector<netip::Prefix>> PeerRoutes::PeerAllowedIPs(const key::NodePublic& peer) const {
  auto it = byKey_.find(peer);
  if (it == byKey_.end()) return std::nullopt;
  // The route manager answers by node ID, which byKey_ supplies.
  return rm_.PeerAllowedIPs(it->second);
}

std::optional<wgcfg::PeerConfig> PeerRoutes::peerConfig(const key::NodePublic& peer) const {
  auto allowed = PeerAllowedIPs(peer);
  if (!allowed) return std::nullopt;
  wgcfg::PeerConfig pc;
  pc.AllowedIPs = std::move(*allowed);
  return pc;
}

// The exact own-address table is checked first, so a peer's own address beats another peer's /32
// route to it.
std::optional<key::NodePublic> PeerRoutes::lookupPeerByIP(const netip::Addr& dst) const {
  auto it = byAddr_.find(dst);
  if (it != byAddr_.end()) return it->second;
  // The shared pointer keeps the table alive for the duration of the lookup.
  std::shared_ptr<const routemanager::OutboundTable> table = rm_.Outbound();
  const routemanager::PeerRoutePtr* route = table->Lookup(dst);
  if (!route) return std::nullopt;
  return (*route)->Key;
}

void PeerRoutes::setDataPlanePeerRoutes() const {
  if (!setPeerRoutes_) return;
  // When rm_.AttrPeers() is zero, the data plane is cleared with invalid addresses and no table.
  // This runs on every call, even when nothing has changed.
  if (rm_.AttrPeers() > 0) {
    setPeerRoutes_(native4_, native6_, rm_.Outbound());
  } else {
    setPeerRoutes_(netip::Addr(), netip::Addr(), nullptr);
  }
}

bool AnyPeersAdvertiseRoutes(const netmap::NetworkMap& nm) {
  return std::any_of(nm.Peers.begin(), nm.Peers.end(), [](const netmap::NodeView& peer) {
    return std::any_of(peer->PrimaryRoutes.begin(), peer->PrimaryRoutes.end(), [](const netip::Prefix& route) {
      return !(route.IsSingleIP() && lxaddr::IsMeshIP(route.addr()));
    });
  });
}

}  // namespace ipnlocal
