// The route manager: fed every peer of every network map, it decides which
// prefixes each peer may carry (its WireGuard allowed IPs), which peer
// carries a prefix that several offer (the outbound table the data plane
// looks destinations up in) and which routes the operating system would get.
//
// Changes are staged on a Mutation and applied together by Commit, which
// recomputes only the prefixes they touched (or everything, when the
// preferences or the network-wide settings changed) and reports every peer
// whose allowed IPs changed. The outbound table and the OS routes are
// immutable once published: readers on the packet path load them through an
// atomic pointer without taking a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lantcfg/node.h"
#include "net/routemanager/table.h"
#include "types/key/node.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace routemanager {

using NodeID = lantcfg::NodeID;
using Prefix = util::netip::Prefix;

// What the data plane needs of the peer that carries a route. A new record
// is made whenever one of the fields changes, so comparing pointers tells
// whether the data plane must be told.
struct PeerRoute {
  key::NodePublic Key;
  bool Jailed = false;
  util::netip::Addr MasqAddr4;  // this node's source address towards the peer; unset if none
  util::netip::Addr MasqAddr6;
  friend bool operator==(const PeerRoute&, const PeerRoute&) = default;
};
using PeerRoutePtr = std::shared_ptr<const PeerRoute>;

// Prefix to the peer that carries it.
using OutboundTable = PrefixMap<PeerRoutePtr>;

struct Prefs {
  NodeID ExitNodeID = 0;          // the selected exit node; 0 for none
  bool ExitNodeSelected = false;  // an exit node is chosen, present in the map or not
  bool RouteAll = false;          // accept subnet routes offered by peers
  friend bool operator==(const Prefs&, const Prefs&) = default;
};

struct LantnetConfig {
  bool DisableIPv4 = false;
  bool OneCGNAT = false;  // the whole CGNAT range as one OS route
  friend bool operator==(const LantnetConfig&, const LantnetConfig&) = default;
};

// Peer key to its new allowed IPs; an empty list means the key has none any
// more (removed, expired, re-keyed or without routes).
using PeersWithRouteChanges = std::map<key::NodePublic, std::vector<Prefix>>;

// Node ID to the extra prefixes it may carry.
using ExtrasMap = std::map<NodeID, std::vector<Prefix>>;

// Contribution bits, OR-ed per (prefix, peer).
enum contribKind : uint8_t {
  kContribSelf = 1,
  kContribRoute = 2,
  kContribExtra = 4,
};

// What the manager keeps of one peer.
struct peerView {
  NodeID ID = 0;
  key::NodePublic Key;
  bool Jailed = false;
  util::netip::Addr MasqAddr4, MasqAddr6;
  std::vector<Prefix> SelfAddrs;
  std::vector<Prefix> Routes;
};

// The view of a node: expired nodes and nodes that cannot be reached at all
// (no discovery key, no home relay, not WireGuard-only) get no prefixes.
peerView peerViewOf(const lantcfg::Node& n);

// The longest-prefix limit of single CGNAT addresses kept as separate OS
// routes before the whole range replaces them.
inline constexpr size_t kMaxCGNATRoutes = 10000;

struct CommitResult {
  uint64_t Gen = 0;  // the generation this commit produced
  size_t Upserts = 0, Removes = 0;
  size_t DirtyPrefixes = 0;
  bool FullRebuild = false;
  bool OutboundChanged = false;
  bool OSRoutesChanged = false;
  PeersWithRouteChanges Changes;
};

class RouteManager;

// A set of staged changes. Staging on or committing a finished mutation is a
// programming error that stops the process.
class Mutation {
 public:
  Mutation(Mutation&&) = default;
  Mutation& operator=(Mutation&&) = default;
  Mutation(const Mutation&) = delete;
  Mutation& operator=(const Mutation&) = delete;

  void UpsertPeer(const lantcfg::Node& n);
  void RemovePeer(NodeID id);
  void SetPrefs(const Prefs& p);
  void SetConfig(const LantnetConfig& c);
  // A score of 0 deletes it. The highest score among a prefix's allowed
  // contributors carries it; ties go to the lower node ID.
  void SetScore(NodeID id, const Prefix& p, int score);
  // Replaces all extras.
  void SetExtras(ExtrasMap extras);

  CommitResult Commit();

 private:
  friend class RouteManager;
  enum class opKind : uint8_t { upsert = 0, remove = 1, prefs = 2, config = 3, score = 4, extras = 5 };
  struct stagedOp {
    opKind kind;
    peerView peer;  // upsert
    NodeID id = 0;  // remove, score
    Prefs prefs;
    LantnetConfig cfg;
    Prefix pfx;  // score
    int score = 0;
    std::shared_ptr<const ExtrasMap> extras;
  };

  Mutation(RouteManager* m, uint64_t gen) : m_(m), gen_(gen) {}
  stagedOp& Stage(opKind kind);

  RouteManager* m_;
  uint64_t gen_;
  bool finished_ = false;
  std::vector<stagedOp> ops_;
};

class RouteManager {
 public:
  explicit RouteManager(util::Logf logf = {});
  RouteManager(const RouteManager&) = delete;
  RouteManager& operator=(const RouteManager&) = delete;

  // Begins a mutation at the current generation. Callers serialize their
  // mutations: committing one begun before another committed is fatal.
  Mutation Begin();

  // The peer's allowed IPs, sorted (IPv4 first, then shorter prefixes, then
  // by address); nothing when the peer is unknown or has none.
  std::optional<std::vector<Prefix>> PeerAllowedIPs(NodeID id) const;

  // The published tables; never null, never changed after publication.
  std::shared_ptr<const OutboundTable> Outbound() const { return outbound_.load(std::memory_order_acquire); }
  std::shared_ptr<const PrefixSet> OSRoutes() const { return osRoutes_.load(std::memory_order_acquire); }
  // Peers that are jailed or have a masquerade address.
  int64_t AttrPeers() const { return attrPeers_.load(std::memory_order_acquire); }
  uint64_t TxGen() const { return txGen_.load(std::memory_order_acquire); }

 private:
  friend class Mutation;
  using ContribList = std::vector<std::pair<Prefix, uint8_t>>;  // sorted by prefix
  struct peerState {
    peerView view;
    ContribList contribs;
    PeerRoutePtr route;
  };
  struct peerBefore {
    key::NodePublic key;
    std::vector<Prefix> pfxs;
    bool existed = false;
  };
  using scoreKey = std::pair<NodeID, Prefix>;
  using Contributors = std::vector<std::pair<NodeID, uint8_t>>;
  struct commitState {
    std::unordered_map<NodeID, peerBefore> before;
    std::vector<Prefix> dirty;
    std::unordered_set<Prefix, PrefixHash> dirtySet;
    bool rebuild = false;
    CommitResult result;
  };

  CommitResult Commit(Mutation& m);

  void record(commitState& cs, NodeID id);
  void markDirty(commitState& cs, const Prefix& p);
  ContribList contribs(const peerView& v) const;
  void exchangeContribs(commitState& cs, NodeID id, const ContribList& old, const ContribList& now, bool all_dirty);
  void applyUpsert(commitState& cs, peerView v);
  void applyRemove(commitState& cs, NodeID id);
  void applyExtras(commitState& cs, const ExtrasMap& extras);
  void applyDirty(commitState& cs);
  void rebuildAll(commitState& cs);
  void collectChanges(commitState& cs);

  bool routeAllowed(NodeID id, const Prefix& p) const;
  bool contribAllowed(NodeID id, uint8_t bits, const Prefix& p) const;
  bool contribWantsOS(NodeID id, uint8_t bits, const Prefix& p) const;
  int scoreOf(NodeID id, const Prefix& p) const;
  // The carrier of `p` and whether it wants an OS route.
  std::pair<PeerRoutePtr, bool> desiredFor(const Prefix& p) const;
  std::vector<Prefix> peerAllowedIPsLocked(NodeID id) const;
  size_t cgnatLimit() const { return cfg_.OneCGNAT ? 1 : kMaxCGNATRoutes; }

  util::Logf logf_;
  std::atomic<uint64_t> txGen_{0};
  std::atomic<std::shared_ptr<const OutboundTable>> outbound_;
  std::atomic<std::shared_ptr<const PrefixSet>> osRoutes_;
  std::atomic<int64_t> attrPeers_{0};

  mutable std::mutex mu_;
  std::unordered_map<NodeID, peerState> peers_;
  std::unordered_map<Prefix, Contributors, PrefixHash> byPrefix_;
  std::map<scoreKey, int> scores_;
  ExtrasMap extras_;
  Prefs prefs_;
  LantnetConfig cfg_;
  std::unordered_set<Prefix, PrefixHash> cgnatPfxs_, ulaPfxs_;
  bool coarseCGNAT_ = false;
};

}  // namespace routemanager
