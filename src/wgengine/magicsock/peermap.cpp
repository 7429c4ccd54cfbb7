/*
 * Keeps five indexes over shared peerInfo records: node key, node ID and address map to one
 * record, a discovery key maps to the node keys using it, and a separate map holds each peer's
 * single peer-relay address. upsertEndpoint creates or refreshes a record, setNodeKeyForEpAddr
 * moves an address between records, and deleteEndpoint removes a record everywhere. The address
 * index and each record's epAddrs set must agree, so every change updates both.
 */
#include "wgengine/magicsock/peermap.h"

#include "util/envknob.h"
#include "util/panic.h"
#include "wgengine/magicsock/debugknobs.h"

namespace magicsock {

size_t peerMap::nodeCount() const {
  // Both indexes gain an entry together in upsertEndpoint, so a mismatch means drift; it is logged
  // and the node-key count returned anyway.
  if (byNodeKey_.size() != byNodeID_.size()) {
    Unexpected(logf_, "internal error: peerMap.byNodeKey and byNodeID out of sync");
  }
  return byNodeKey_.size();
}

std::shared_ptr<endpoint> peerMap::endpointForNodeKey(const key::NodePublic& nk) const {
  // A zero key is answered with null before any lookup.
  if (nk.IsZero()) return nullptr;
  auto it = byNodeKey_.find(nk);
  return it == byNodeKey_.end() ? nullptr : it->second->ep;
}

std::shared_ptr<endpoint> peerMap::endpointForNodeID(lantcfg::NodeID id) const {
  auto it = byNodeID_.find(id);
  return it == byNodeID_.end() ? nullptr : it->second->ep;
}

std::shared_ptr<endpoint> peerMap::endpointForEpAddr(const epAddr& addr) const {
  auto it = byEpAddr_.find(addr);
  return it == byEpAddr_.end() ? nullptr : it->second->ep;
}

std::set<epAddr> peerMap::epAddrsOf(const key::NodePublic& nk) const {
  auto it = byNodeKey_.find(nk);
  return it == byNodeKey_.end() ? std::set<epAddr>{} : it->second->epAddrs;
}

void peerMap::forEachEndpoint(const std::function<void(const std::shared_ptr<endpoint>&)>& fn) const {
  for (const auto& [k, pi] : byNodeKey_) fn(pi->ep);
}

void peerMap::forEachEndpointWithDiscoKey(const key::DiscoPublic& dk,
                                          const std::function<bool(const std::shared_ptr<endpoint>&)>& fn) const {
  auto it = nodesOfDisco_.find(dk);
  if (it == nodesOfDisco_.end()) return;
  for (const auto& nk : it->second) {
    auto pi = byNodeKey_.find(nk);
    // Node keys without a record are skipped; fn returning false ends the walk.
    if (pi != byNodeKey_.end() && !fn(pi->second->ep)) return;
  }
}

void peerMap::removeNodeOfDisco(const key::DiscoPublic& dk, const key::NodePublic& nk) {
  auto it = nodesOfDisco_.find(dk);
  if (it == nodesOfDisco_.end()) return;
  it->second.erase(nk);
  // An emptied set is erased, so knownPeerDiscoKey turns false once the last peer with that key is
  // gone.
  if (it->second.empty()) nodesOfDisco_.erase(it);
}

void peerMap::upsertEndpoint(const std::shared_ptr<endpoint>& ep, const key::DiscoPublic& oldDiscoKey) {
  if (ep->nodeID == 0) util::Panic("internal error: upsertEndpoint called with zero NodeID");
  // Reuses the record already under the node key so addresses attached to it survive an update;
  // the node ID then points at that same record.
  auto& slot = byNodeKey_[ep->publicKey];
  if (!slot) slot = std::make_shared<peerInfo>();
  slot->ep = ep;
  byNodeID_[ep->nodeID] = slot;

  const key::DiscoPublic current = ep->activeDiscoKey();
  // The node leaves the old key's set only when the key actually changed.
  if (!oldDiscoKey.IsZero() && oldDiscoKey != current) removeNodeOfDisco(oldDiscoKey, ep->publicKey);
  if (ep->isWireguardOnly) {
    // No discovery: the configured addresses are the peer's.
    for (const auto& [ap, st] : ep->endpointStateMap) {
      epAddr a{ap, 0};
      auto old = byEpAddr_.find(a);
      // Each configured address is taken from any other record holding it, so one address maps to
      // one peer; such peers never enter the discovery index.
      if (old != byEpAddr_.end() && old->second != slot) old->second->epAddrs.erase(a);
      byEpAddr_[a] = slot;
      slot->epAddrs.insert(a);
    }
    return;
  }
  if (!current.IsZero()) nodesOfDisco_[current].insert(ep->publicKey);
}

void peerMap::setNodeKeyForEpAddr(const epAddr& addr, const key::NodePublic& nk) {
  // Detaches the address from its current owner first; for a relay address that owner also loses
  // its remembered relay address.
  if (auto old = byEpAddr_.find(addr); old != byEpAddr_.end()) {
    auto& prev = old->second;
    prev->epAddrs.erase(addr);
    if (addr.HasVNI()) relayEpAddrByNodeKey_.erase(prev->ep->publicKey);
    byEpAddr_.erase(old);
  }
  auto it = byNodeKey_.find(nk);
  // For an unknown key the address stays unowned.
  if (it == byNodeKey_.end()) return;
  auto& pi = it->second;
  pi->epAddrs.insert(addr);
  byEpAddr_[addr] = pi;
  // A peer keeps one peer-relay address: setting r1 then r2 drops r1 from both its set and the
  // address index.
  if (addr.HasVNI()) {
    auto prevRelay = relayEpAddrByNodeKey_.find(nk);
    if (prevRelay != relayEpAddrByNodeKey_.end() && prevRelay->second != addr) {
      pi->epAddrs.erase(prevRelay->second);
      byEpAddr_.erase(prevRelay->second);
    }
    relayEpAddrByNodeKey_[nk] = addr;
  }
}

void peerMap::deleteEndpoint(const std::shared_ptr<endpoint>& ep) {
  if (!ep) return;
  ep->stopAndReset();
  if (ep->disco) {
    removeNodeOfDisco(ep->disco->controlKey, ep->publicKey);
    removeNodeOfDisco(ep->disco->lxmpKey, ep->publicKey);
  }
  std::shared_ptr<peerInfo> pi;
  if (auto it = byNodeKey_.find(ep->publicKey); it != byNodeKey_.end()) {
    pi = it->second;
    byNodeKey_.erase(it);
  }
  // Erased only if the ID still points at this endpoint, since another endpoint may hold the ID
  // now.
  if (auto it = byNodeID_.find(ep->nodeID); it != byNodeID_.end() && it->second->ep == ep) byNodeID_.erase(it);
  relayEpAddrByNodeKey_.erase(ep->publicKey);
  if (!pi) return;
  for (const auto& a : pi->epAddrs) {
    auto it = byEpAddr_.find(a);
    // Addresses since moved to another peer keep their new owner.
    if (it != byEpAddr_.end() && it->second == pi) byEpAddr_.erase(it);
  }
}

}  // namespace magicsock
