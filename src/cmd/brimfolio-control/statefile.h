// What the control server keeps in its state directory between runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lantcfg/node.h"

namespace controlserver {

struct StoredNode {
  lantcfg::Node Node;
  bool Ephemeral = false;
  friend bool operator==(const StoredNode&, const StoredNode&) = default;
};
BOOST_DESCRIBE_STRUCT(StoredNode, (), (Node, Ephemeral))

struct StoredState {
  int Version = 1;
  lantcfg::NodeID NextNodeID = 1;
  uint32_t NextAddressOffset = 1;  // into 100.64.0.0/10
  // SHA-256 digests (hex) of one-off pre-authorisation keys already spent.
  std::vector<std::string> UsedAuthKeys;
  std::vector<StoredNode> Nodes;
  friend bool operator==(const StoredState&, const StoredState&) = default;
};
BOOST_DESCRIBE_STRUCT(StoredState, (), (Version, NextNodeID, NextAddressOffset, UsedAuthKeys, Nodes))

inline constexpr char kStateFileName[] = "registry.json";

}  // namespace controlserver
