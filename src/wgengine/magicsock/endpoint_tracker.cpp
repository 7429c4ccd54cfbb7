/*
 * Keeps, per IP address, each endpoint seen in a recent update until kLifetime after it was last
 * seen, and appends the remembered ones to the caller's list, so an endpoint missing from one
 * report stays advertised.
 */
#include "wgengine/magicsock/endpoint_tracker.h"

#include <algorithm>

namespace magicsock {

void endpointTracker::update(Clock::time_point now, std::vector<lantcfg::Endpoint>& eps) {
  const auto until = now + kLifetime;
  for (auto it = byAddr_.begin(); it != byAddr_.end();) {
    auto& entries = it->second;
    for (auto& e : entries) {
      // Refreshed before pruning, so an endpoint in this report survives even if its old deadline
      // has passed.
      if (std::find(eps.begin(), eps.end(), e.ep) != eps.end()) e.until = until;
    }
    std::erase_if(entries, [&](const entry& e) { return e.until < now; });
    it = entries.empty() ? byAddr_.erase(it) : std::next(it);
  }
  for (const auto& ep : eps) {
    auto& entries = byAddr_[ep.Addr.addr()];
    if (std::any_of(entries.begin(), entries.end(), [&](const entry& e) { return e.ep == ep; })) continue;
    entries.push_back({ep, until});
    if (entries.size() > kMaxPerAddr) {
      // The new entry has the latest deadline, so sorting newest first keeps it and drops the
      // oldest.
      std::sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) { return a.until > b.until; });
      entries.resize(kMaxPerAddr);
    }
  }
  const size_t listed = eps.size();
  for (const auto& [addr, entries] : byAddr_) {
    for (const auto& e : entries) {
      const auto first = eps.begin(), last = eps.begin() + static_cast<std::ptrdiff_t>(listed);
      if (std::none_of(first, last, [&](const lantcfg::Endpoint& x) { return x.Addr == e.ep.Addr; })) {
        eps.push_back(e.ep);
      }
    }
  }
}

}  // namespace magicsock
