// The peer table: which peer owns a node key, a node ID, a discovery key or
// an address. The magic socket keeps it current from the network map and
// asks it on every received packet.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <unordered_map>

#include "lantcfg/types.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "util/logger.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/packet.h"

namespace magicsock {

struct peerInfo {
  std::shared_ptr<endpoint> ep;
  std::set<epAddr> epAddrs;  // every address known to belong to the peer
};

class peerMap {
 public:
  // `logf` receives the internal errors of the table.
  explicit peerMap(util::Logf logf = {}) : logf_(std::move(logf)) {}

  size_t nodeCount() const;
  bool knownPeerDiscoKey(const key::DiscoPublic& dk) const { return nodesOfDisco_.contains(dk); }
  std::shared_ptr<endpoint> endpointForNodeKey(const key::NodePublic& nk) const;
  std::shared_ptr<endpoint> endpointForNodeID(lantcfg::NodeID id) const;
  std::shared_ptr<endpoint> endpointForEpAddr(const epAddr& addr) const;
  // The addresses bound to a peer (tests and status).
  std::set<epAddr> epAddrsOf(const key::NodePublic& nk) const;

  // Calls fn for every endpoint; fn must not change the table.
  void forEachEndpoint(const std::function<void(const std::shared_ptr<endpoint>&)>& fn) const;
  // Calls fn for every endpoint using discovery key `dk` until fn returns false.
  void forEachEndpointWithDiscoKey(const key::DiscoPublic& dk,
                                   const std::function<bool(const std::shared_ptr<endpoint>&)>& fn) const;

  // Indexes `ep` under its node key, node ID and current discovery key;
  // `oldDiscoKey` is the key it was indexed under before.
  void upsertEndpoint(const std::shared_ptr<endpoint>& ep, const key::DiscoPublic& oldDiscoKey);
  // Makes `addr` an address of the peer with key `nk` (taking it from any
  // other peer); an unknown key only removes it from its old owner.
  void setNodeKeyForEpAddr(const epAddr& addr, const key::NodePublic& nk);
  // Stops `ep` and removes every trace of it.
  void deleteEndpoint(const std::shared_ptr<endpoint>& ep);

 private:
  void removeNodeOfDisco(const key::DiscoPublic& dk, const key::NodePublic& nk);

  util::Logf logf_;
  std::unordered_map<key::NodePublic, std::shared_ptr<peerInfo>> byNodeKey_;
  std::unordered_map<epAddr, std::shared_ptr<peerInfo>, epAddrHash> byEpAddr_;
  std::unordered_map<lantcfg::NodeID, std::shared_ptr<peerInfo>> byNodeID_;
  std::unordered_map<key::NodePublic, epAddr> relayEpAddrByNodeKey_;
  std::unordered_map<key::DiscoPublic, std::set<key::NodePublic>> nodesOfDisco_;
};

}  // namespace magicsock
