#include "ipn/ipnstate/ipnstate.h"

namespace ipnstate {

std::vector<const PeerStatus*> Peers(const Status& status) {
  std::vector<const PeerStatus*> out;
  if (!status.Peer) return out;
  out.reserve(status.Peer->size());
  for (const auto& [key, peer] : *status.Peer) out.push_back(&peer);
  return out;
}

}  // namespace ipnstate
