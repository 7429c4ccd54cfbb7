#include "ipn/ipnstate/ipnstate.h"

namespace ipnstate {

std::vector<const PeerStatus*> Peers(const Status& status) {
  std::vector<const PeerStatus*> out;
  if (!status.Peer) return out;
  out.reserve(status.Peer->size());
  for (const auto& [key, peer] : *status.Peer) out.push_back(&peer);
  return out;
}

std::string MarshalStatus(const Status& status) {
  return util::json::Indent(util::jsoncodec::Marshal(status), "\t");
}

util::Result<Status> ParseStatus(std::string_view json) { return util::jsoncodec::Unmarshal<Status>(json); }

}  // namespace ipnstate
