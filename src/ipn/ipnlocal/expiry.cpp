/*
 * Keeps a correction between the local clock and the control server's, and uses it both to mark
 * peers whose node keys have expired and to find the next expiry to wait for. OnControlTime sets
 * the correction; the other two methods add it to the local time they are given. FlagExpiredPeers
 * copies the map only when a peer changes, and logs each expired key once until that key stops
 * being expired.
 */
#include "ipn/ipnlocal/expiry.h"

#include <algorithm>

#include "util/format.h"

namespace ipnlocal {

namespace {

using namespace std::chrono_literals;

// No valid key expires before this instant; a corrected clock that reads
// earlier is wrong, not the peers.
const util::Time kEpoch = util::Time::FromUnix(1673373066);

// Overwrites the key's leading bytes with kExpiredPeerKeyMarker, so it no longer matches the
// peer's real key.
key::NodePublic SpoiledKey(const key::NodePublic& k) {
  auto raw = k.Raw();
  std::copy(kExpiredPeerKeyMarker.begin(), kExpiredPeerKeyMarker.end(), raw.begin());
  return key::NodePublic::FromRaw(raw);
}

}  // namespace

void ExpiryManager::OnControlTime(util::Time control_now, util::Time local_now) {
  const auto delta = control_now.Sub(local_now);
  // Skew within a minute either way counts as none: control 30s ahead leaves the delta at 0, while
  // 90s ahead sets it to 90s.
  if (delta > 60s || delta < -60s) {
    clock_delta_ = delta;
    logf_("[v1] netmap: flagExpiredPeers: setting clock delta to %v", delta);
  } else {
    clock_delta_ = 0ns;
  }
}

std::shared_ptr<const netmap::NetworkMap> ExpiryManager::FlagExpiredPeers(
    std::shared_ptr<const netmap::NetworkMap> nm, util::Time local_now) {
  if (!nm) return nm;
  const util::Time now = local_now.Add(clock_delta_);
  if (now < kEpoch) {
    logf_("netmap: flagExpiredPeers: [unexpected] delta-adjusted current time is before hardcoded epoch; skipping");
    return nm;
  }
  std::shared_ptr<netmap::NetworkMap> changed;
  for (size_t i = 0; i < nm->Peers.size(); i++) {
    const auto& peer = nm->Peers[i];
    if (peer->KeyExpiry.IsZero() || peer->KeyExpiry > now) {
      logged_expired_.erase(peer->Key);
      continue;
    }
    if (peer->Expired) continue;
    if (logged_expired_.insert(peer->Key).second)
      logf_("[v1] netmap: flagExpiredPeers: clearing expired peer %v", peer->StableID);
    if (!changed) changed = std::make_shared<netmap::NetworkMap>(*nm);
    auto copy = std::make_shared<lantcfg::Node>(*peer);
    copy->Expired = true;
    copy->Endpoints.clear();
    copy->HomeZEZE = 0;
    copy->LegacyZEZEString.clear();
    copy->Key = SpoiledKey(peer->Key);
    changed->Peers[i] = std::move(copy);
  }
  if (!changed) return nm;
  return changed;
}

util::Time ExpiryManager::NextPeerExpiry(const netmap::NetworkMap& nm, util::Time local_now) const {
  const util::Time now = local_now.Add(clock_delta_);
  util::Time next;
  auto consider = [&](const lantcfg::Node& n) {
    if (n.Expired || n.KeyExpiry.IsZero() || n.KeyExpiry <= now) return;
    if (next.IsZero() || n.KeyExpiry < next) next = n.KeyExpiry;
  };
  consider(nm.SelfNode);
  for (const auto& p : nm.Peers) consider(*p);
  if (next.IsZero()) return next;
  // An expiry ahead of the corrected clock but behind the local clock would fire at once, so a
  // retry 30 seconds out is returned instead.
  if (next < local_now) {
    logf_("netmap: nextPeerExpiry: skipping nextExpiry %q before local time %q due to clock skew", next.String(),
            local_now.String());
    return local_now.Add(30s);
  }
  return next;
}

}  // namespace ipnlocal
