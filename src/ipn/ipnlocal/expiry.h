// Peer key expiry as the node sees it: peers whose node key has expired are
// cut off locally (no endpoints, no relay, a spoiled key) even before the
// control server says so, with the local clock corrected by the control
// server's when the two disagree by more than a minute.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <set>

#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "util/logger.h"
#include "util/time.h"

namespace ipnlocal {

class ExpiryManager {
 public:
  explicit ExpiryManager(util::Logf logf) : logf_(std::move(logf)) {}

  // Told the control server's time and the local time at that moment.
  void OnControlTime(util::Time control_now, util::Time local_now);
  std::chrono::nanoseconds ClockDelta() const { return clock_delta_; }

  // `nm` with every peer whose key expired by the corrected `local_now`
  // marked expired and unreachable; `nm` itself when nothing changes.
  std::shared_ptr<const netmap::NetworkMap> FlagExpiredPeers(std::shared_ptr<const netmap::NetworkMap> nm,
                                                             util::Time local_now);

  // The earliest key expiry still ahead among live peers and the own node;
  // zero when there is none.
  util::Time NextPeerExpiry(const netmap::NetworkMap& nm, util::Time local_now) const;

 private:
  util::Logf logf_;
  std::chrono::nanoseconds clock_delta_{0};
  std::set<key::NodePublic> logged_expired_;  // keys as the map names them
};

// The bytes written over the start of an expired peer's node key.
inline constexpr std::array<uint8_t, 6> kExpiredPeerKeyMarker = {'e', 'x', 'p', 'i', 'r', 'd'};

}  // namespace ipnlocal
