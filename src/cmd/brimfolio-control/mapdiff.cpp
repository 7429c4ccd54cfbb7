/*
 * Computes and combines the peer parts of map deltas. AddPeerDeltas compares two ID-keyed peer
 * sets, and for each peer present in both that differs it asks Patch whether the difference fits a
 * PeerChange; otherwise the whole record goes out. MergeDelta folds a later delta into an earlier
 * one, using Forget to drop what the earlier one said of a peer that the later one removes or
 * resends whole. Patch compares copies with the patchable fields blanked, so a patch is chosen
 * only when nothing else differs.
 */
#include "cmd/brimfolio-control/mapdiff.h"

#include <vector>

namespace controlserver {

namespace {

// A patch for the change from `old` to `now`, or nothing when the change
// needs the whole record: a field outside the patchable ones differs, or a
// patchable one went back to empty (an absent patch field means "unchanged").
std::optional<lantcfg::PeerChange> Patch(const lantcfg::Node& old, const lantcfg::Node& now) {
  // Copies with every patchable field blanked, including Online (carried by OnlineChange) and
  // LastSeen; if the copies still differ, something a patch cannot carry changed.
  lantcfg::Node a = old, b = now;
  for (lantcfg::Node* n : {&a, &b}) {
    n->Endpoints.clear();
    n->DiscoKey = {};
    n->HomeZEZE = 0;
    n->Key = {};
    n->KeyExpiry = {};
    n->Cap = 0;
    n->LastSeen.reset();
    n->Online.reset();
  }
  if (!(a == b)) return std::nullopt;
  // An unset patch field means unchanged, so a field going from set to empty or zero cannot be
  // expressed. For example, Endpoints going from one address to none returns nothing, and the
  // whole record is sent.
  const bool cleared = (now.Endpoints.empty() && !old.Endpoints.empty()) ||
                       (now.DiscoKey.IsZero() && !old.DiscoKey.IsZero()) ||
                       (now.HomeZEZE == 0 && old.HomeZEZE != 0) || (now.Key.IsZero() && !old.Key.IsZero()) ||
                       (now.KeyExpiry.IsZero() && !old.KeyExpiry.IsZero()) || (now.Cap == 0 && old.Cap != 0) ||
                       (!now.LastSeen && old.LastSeen) || (!now.Online && old.Online);
  if (cleared) return std::nullopt;
  // Only differing fields are set. Online is left out here because AddPeerDeltas reports it
  // through OnlineChange.
  lantcfg::PeerChange p;
  p.NodeID = now.ID;
  if (now.Endpoints != old.Endpoints) p.Endpoints = now.Endpoints;
  if (now.DiscoKey != old.DiscoKey) p.DiscoKey = now.DiscoKey;
  if (now.HomeZEZE != old.HomeZEZE) p.ZEZERegion = now.HomeZEZE;
  if (now.Key != old.Key) p.Key = now.Key;
  if (now.KeyExpiry != old.KeyExpiry) p.KeyExpiry = now.KeyExpiry;
  if (now.Cap != old.Cap) p.Cap = now.Cap;
  if (now.LastSeen != old.LastSeen) p.LastSeen = now.LastSeen;
  return p;
}

}  // namespace

void AddPeerDeltas(const PeerSet& before, const PeerSet& after, lantcfg::MapResponse& out) {
  for (const auto& [id, old] : before) {
    if (!after.count(id)) out.PeersRemoved.push_back(id);
  }
  for (const auto& [id, now] : after) {
    auto it = before.find(id);
    // A peer new in `after` goes out whole.
    if (it == before.end()) {
      out.PeersChanged.push_back(now);
      continue;
    }
    const lantcfg::Node& old = it->second;
    if (old == now) continue;
    auto patch = Patch(old, now);
    if (!patch) {
      out.PeersChanged.push_back(now);
      continue;
    }
    // Patch returned a value, so Online was not cleared: when it differs, now.Online holds a value
    // to read.
    if (now.Online != old.Online) out.OnlineChange[id] = *now.Online;
    // A patch holding only the ID says nothing and is left out, as when only Online changed; that
    // case yields just OnlineChange.
    lantcfg::PeerChange empty;
    empty.NodeID = id;
    if (!(*patch == empty)) out.PeersChangedPatch.push_back(std::move(*patch));
  }
}

namespace {

// Drops everything `m` says of peer `id`.
void Forget(lantcfg::NodeID id, lantcfg::MapResponse& m) {
  std::erase(m.PeersRemoved, id);
  std::erase_if(m.PeersChanged, [id](const lantcfg::Node& n) { return n.ID == id; });
  std::erase_if(m.PeersChangedPatch, [id](const lantcfg::PeerChange& p) { return p.NodeID == id; });
  m.PeerSeenChange.erase(id);
  m.OnlineChange.erase(id);
}

}  // namespace

void MergeDelta(const lantcfg::MapResponse& later, lantcfg::MapResponse& out) {
  // A later removal cancels whatever `out` said of the peer before recording it as removed.
  for (lantcfg::NodeID id : later.PeersRemoved) {
    Forget(id, out);
    out.PeersRemoved.push_back(id);
  }
  // A later whole record supersedes every earlier removal, record, patch and online or seen state
  // for that peer.
  for (const lantcfg::Node& n : later.PeersChanged) {
    Forget(n.ID, out);
    out.PeersChanged.push_back(n);
  }
  // Later last-seen and online values replace earlier ones per peer.
  for (const auto& [id, seen] : later.PeerSeenChange) out.PeerSeenChange[id] = seen;
  for (const auto& [id, online] : later.OnlineChange) out.OnlineChange[id] = online;
  // Patches are appended after the earlier ones, keeping their order.
  out.PeersChangedPatch.insert(out.PeersChangedPatch.end(), later.PeersChangedPatch.begin(),
                               later.PeersChangedPatch.end());
}

}  // namespace controlserver
