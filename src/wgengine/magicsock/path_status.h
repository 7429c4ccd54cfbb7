// What the magic socket knows of its own paths and of the path to each peer,
// as plain values: the backend folds them into the node's status snapshot.
#pragma once

#include <string>
#include <vector>

#include "types/key/node.h"
#include "util/time.h"

namespace magicsock {

struct PeerPathStatus {
  key::NodePublic NodeKey;
  std::string Relay;      // region code of the peer's home relay; empty without one
  std::string CurAddr;    // direct UDP path a send would take now, "host:port"; empty when relayed
  std::string PeerRelay;  // "address:port:vni:N" when another peer relays
  util::Time LastWrite;   // zero: nothing sent yet
  bool Active = false;    // sent to within the session-activity window
};

struct PathStatus {
  std::vector<std::string> Addrs;  // this node's local endpoints, "host:port"
  std::string Relay;               // region code of the home relay; empty without one
  std::vector<PeerPathStatus> Peers;
};

}  // namespace magicsock
