// The deltas that bring a node's copy of its peers from what it was last sent
// to what the server holds now.
#pragma once

#include <map>

#include "lantcfg/map.h"

namespace controlserver {

using PeerSet = std::map<lantcfg::NodeID, lantcfg::Node>;

// Adds to `out` what turns `before` into `after`: PeersRemoved for peers gone,
// OnlineChange for a changed online state, PeersChangedPatch for fields a
// patch can carry, and PeersChanged (the whole record) for new peers and for
// changes a patch cannot express. Nothing is added when they are equal.
void AddPeerDeltas(const PeerSet& before, const PeerSet& after, lantcfg::MapResponse& out);

// Adds the peer deltas of `later` to those of `out`, so that a node applying
// the one message (removals, whole records, then last-seen, online and
// patches) ends where it would after both: a later removal or whole record
// of a peer replaces what `out` said of it; later online states override.
void MergeDelta(const lantcfg::MapResponse& later, lantcfg::MapResponse& out);

}  // namespace controlserver
