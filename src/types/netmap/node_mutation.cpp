/*
 * Turns a map response into per-peer NodeMutation values when the message only touches single
 * peers, and implements NodeMutation's ID lookup, field application and log name. Each method
 * dispatches on the kind variant with std::visit over an Overloaded set of lambdas.
 * MutationsFromMapResponse first rules out messages that change anything beyond peers. It then
 * gathers removals, upserts, patch fields, online changes and seen changes in that order, and
 * stable-sorts them by node ID.
 */
#include "types/netmap/node_mutation.h"

#include <algorithm>

#include "util/format.h"

namespace netmap {

namespace {

// Merges several lambdas into one callable, so std::visit picks the matching operator() for each
// alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Deduction guide that lets Overloaded{...} take its base types from the lambdas.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Whether the patch touches only what a mutation can carry.
bool OnlyMutableFields(const lantcfg::PeerChange& pc) {
  // Any of these being set means the patch changes something no mutation kind can carry, so the
  // caller must rebuild the whole map.
  return pc.Cap == 0 && pc.CapMap.empty() && pc.Key.IsZero() && pc.KeySignature.empty() && pc.DiscoKey.IsZero() &&
         !pc.KeyExpiry.has_value();
}

// Whether the message changes anything beyond single peers.
bool ChangesMoreThanPeers(const lantcfg::MapResponse& r) {
  // Any true term is state beyond single peers. A non-empty Peers is a full peer list, not a
  // delta.
  return r.Node || r.ZEZEMap || r.DNSConfig || !r.Domain.empty() || !r.CollectServices.IsZero() || r.Health.has_value() ||
         !r.DisplayMessages.empty() || r.SSHPolicy || r.LKAInfo || !r.DomainDataPlaneAuditLogID.empty() || r.Debug ||
         r.ControlDialPlan || r.ClientVersion || !r.Peers.empty() || !r.DeprecatedDefaultAutoUpdate.IsZero();
}

}  // namespace

lantcfg::NodeID NodeMutation::NodeIDBeingMutated() const {
  // An upsert carries the whole node, so its ID comes from the node. The exact-match lambda wins
  // over the generic one, which serves the five kinds that have a NodeID field.
  return std::visit(Overloaded{[](const NodeMutationUpsert& m) { return m.Node.ID; },
                               [](const auto& m) { return m.NodeID; }},
                    kind_);
}

void NodeMutation::Apply(lantcfg::Node& node) const {
  // Every alternative needs a handler for visit to compile. Upsert and remove are no-ops because
  // the consumer applies them to its peer list.
  std::visit(Overloaded{[&](const NodeMutationZEZEHome& m) { node.HomeZEZE = m.ZEZERegion; },
                        [&](const NodeMutationEndpoints& m) { node.Endpoints = m.Endpoints; },
                        [&](const NodeMutationOnline& m) { node.Online = m.Online; },
                        [&](const NodeMutationLastSeen& m) { node.LastSeen = m.LastSeen; },
                        [](const NodeMutationUpsert&) {}, [](const NodeMutationRemove&) {}},
             kind_);
}

std::string NodeMutation::String() const {
  std::string_view name = std::visit(Overloaded{[](const NodeMutationZEZEHome&) { return "zezehome"; },
                                                [](const NodeMutationEndpoints&) { return "endpoints"; },
                                                [](const NodeMutationOnline&) { return "online"; },
                                                [](const NodeMutationLastSeen&) { return "lastseen"; },
                                                [](const NodeMutationUpsert&) { return "upsert"; },
                                                [](const NodeMutationRemove&) { return "remove"; }},
                                     kind_);
  // For example, a remove of node 3 gives "remove(id=3)".
  return util::Sprintf("%s(id=%d)", name, NodeIDBeingMutated());
}

std::optional<std::vector<NodeMutation>> MutationsFromMapResponse(const lantcfg::MapResponse& resp, util::Time now) {
  // An empty Peers list decodes the same as an absent one here, and it never
  // replaces the peer set; it is still a full picture, so it rules the delta
  // path out like a non-empty one would (see ChangesMoreThanPeers).
  if (ChangesMoreThanPeers(resp)) return std::nullopt;

  std::vector<NodeMutation> out;
  for (lantcfg::NodeID id : resp.PeersRemoved) out.push_back(NodeMutationRemove{id});
  for (const lantcfg::Node& n : resp.PeersChanged) out.push_back(NodeMutationUpsert{n});
  for (const lantcfg::PeerChange& pc : resp.PeersChangedPatch) {
    // One bad patch discards the whole result, including mutations already gathered from earlier
    // entries.
    if (pc.NodeID == 0 || !OnlyMutableFields(pc)) return std::nullopt;
    // A zero region or empty endpoints mean unchanged and emit nothing. Online and LastSeen are
    // optional, so an explicit false is still emitted.
    if (pc.ZEZERegion != 0) out.push_back(NodeMutationZEZEHome{pc.NodeID, pc.ZEZERegion});
    if (!pc.Endpoints.empty()) out.push_back(NodeMutationEndpoints{pc.NodeID, pc.Endpoints});
    if (pc.Online) out.push_back(NodeMutationOnline{pc.NodeID, *pc.Online});
    if (pc.LastSeen) out.push_back(NodeMutationLastSeen{pc.NodeID, *pc.LastSeen});
  }
  for (const auto& [id, online] : resp.OnlineChange) out.push_back(NodeMutationOnline{id, online});
  for (const auto& [id, seen] : resp.PeerSeenChange) {
    // Only a seen flag of true emits a change, stamped with the caller's `now`. False emits
    // nothing.
    if (seen) out.push_back(NodeMutationLastSeen{id, now});
  }
  // The stable sort keeps gather order among one node's changes. A patch's Online=false therefore
  // stays before a later OnlineChange true, and the last one applied wins.
  std::stable_sort(out.begin(), out.end(), [](const NodeMutation& a, const NodeMutation& b) {
    return a.NodeIDBeingMutated() < b.NodeIDBeingMutated();
  });
  return out;
}

}  // namespace netmap
