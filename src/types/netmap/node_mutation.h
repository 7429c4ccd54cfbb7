// Changes to single peers, the delta path of the map session: a consumer that
// keeps its own peer list applies these instead of rebuilding everything.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "lantcfg/lantcfg.h"
#include "util/time.h"

namespace netmap {

struct NodeMutationZEZEHome {
  lantcfg::NodeID NodeID = 0;
  lantcfg::ZEZERegionID ZEZERegion = 0;
  friend bool operator==(const NodeMutationZEZEHome&, const NodeMutationZEZEHome&) = default;
};
struct NodeMutationEndpoints {
  lantcfg::NodeID NodeID = 0;
  std::vector<util::netip::AddrPort> Endpoints;
  friend bool operator==(const NodeMutationEndpoints&, const NodeMutationEndpoints&) = default;
};
struct NodeMutationOnline {
  lantcfg::NodeID NodeID = 0;
  bool Online = false;
  friend bool operator==(const NodeMutationOnline&, const NodeMutationOnline&) = default;
};
struct NodeMutationLastSeen {
  lantcfg::NodeID NodeID = 0;
  util::Time LastSeen;
  friend bool operator==(const NodeMutationLastSeen&, const NodeMutationLastSeen&) = default;
};
// The whole peer: the consumer adds it or replaces its copy.
struct NodeMutationUpsert {
  lantcfg::Node Node;
  friend bool operator==(const NodeMutationUpsert&, const NodeMutationUpsert&) = default;
};
// The consumer drops the peer.
struct NodeMutationRemove {
  lantcfg::NodeID NodeID = 0;
  friend bool operator==(const NodeMutationRemove&, const NodeMutationRemove&) = default;
};

class NodeMutation {
 public:
  using Kind = std::variant<NodeMutationZEZEHome, NodeMutationEndpoints, NodeMutationOnline, NodeMutationLastSeen,
                            NodeMutationUpsert, NodeMutationRemove>;

  template <class T>
    requires std::is_constructible_v<Kind, T&&>
  NodeMutation(T&& kind) : kind_(std::forward<T>(kind)) {}  // NOLINT(implicit)

  lantcfg::NodeID NodeIDBeingMutated() const;
  // Applies a field change to `node`; upserts and removals change nothing
  // here, the consumer handles them on its peer list.
  void Apply(lantcfg::Node& node) const;

  const Kind& kind() const { return kind_; }
  template <class T>
  const T* As() const {
    return std::get_if<T>(&kind_);
  }
  // "endpoints(id=5)" and the like, for logs and test failures.
  std::string String() const;

  friend bool operator==(const NodeMutation&, const NodeMutation&) = default;

 private:
  Kind kind_;
};

// The per-peer changes a message asks for, sorted by node ID with the
// message's order kept among changes to one peer. Not usable (nothing) when
// the message changes anything beyond single peers, or patches a peer in a
// way a mutation cannot express; the caller then rebuilds the whole map.
std::optional<std::vector<NodeMutation>> MutationsFromMapResponse(const lantcfg::MapResponse& resp, util::Time now);

}  // namespace netmap
