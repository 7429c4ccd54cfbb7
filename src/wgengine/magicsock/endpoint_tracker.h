// Keeps every endpoint in this node's report for a while after it was last
// found, so that alternating STUN answers do not make the list flap.
#pragma once

#include <chrono>
#include <map>
#include <vector>

#include "lantcfg/types.h"

namespace magicsock {

class endpointTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kLifetime{310};
  static constexpr size_t kMaxPerAddr = 6;

  // Refreshes the endpoints in `eps`, forgets expired ones, and appends the
  // ones still remembered that `eps` lacks.
  void update(Clock::time_point now, std::vector<lantcfg::Endpoint>& eps);

 private:
  struct entry {
    lantcfg::Endpoint ep;
    Clock::time_point until;
  };
  // Per IP address, at most kMaxPerAddr entries.
  std::map<util::netip::Addr, std::vector<entry>> byAddr_;
};

}  // namespace magicsock
