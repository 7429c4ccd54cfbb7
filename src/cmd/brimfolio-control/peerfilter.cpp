/*
 * Decides peer visibility from packet filter rules compiled to matches. The constructor compiles
 * the rules and sets all_ when some match has sources and destinations that each cover both
 * address families whole. Visible then answers at once; otherwise it tries Reaches in both
 * directions.
 */
#include "cmd/brimfolio-control/peerfilter.h"

#include <algorithm>

#include "wgengine/filter/filter.h"

namespace controlserver {

namespace {

bool CoversEverything(const std::vector<util::netip::Prefix>& prefixes) {
  const auto whole = [&](bool v6) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [v6](const auto& p) { return p.bits() == 0 && p.addr().Is6() == v6; });
  };
  return whole(false) && whole(true);
}

}  // namespace

PeerFilter::PeerFilter(const std::vector<lantcfg::FilterRule>& rules) {
  // Only the compiled matches are kept from the result.
  matches_ = filter::MatchesFromFilterRules(rules).first;
  for (const auto& m : matches_) {
    std::vector<util::netip::Prefix> dsts;
    for (const auto& d : m.Dsts) dsts.push_back(d.Net);
    if (CoversEverything(m.Srcs) && CoversEverything(dsts)) all_ = true;
  }
}

bool PeerFilter::Reaches(const Addresses& from, const Addresses& to) const {
  for (const auto& m : matches_) {
    // A rule whose sources are named by capability may admit anyone.
    const bool source = !m.SrcCaps.empty() || std::any_of(from.begin(), from.end(), [&](const auto& a) {
                          return m.SrcsContains.Contains(a.addr());
                        });
    if (!source) continue;
    // One address of `to` inside a destination or capability destination of an admitting match is
    // enough.
    for (const auto& a : to) {
      for (const auto& d : m.Dsts) {
        if (d.Net.Contains(a.addr())) return true;
      }
      for (const auto& c : m.Caps) {
        if (c.Dst.Contains(a.addr())) return true;
      }
    }
  }
  return false;
}

bool PeerFilter::Visible(const Addresses& viewer, const Addresses& peer) const {
  return all_ || Reaches(viewer, peer) || Reaches(peer, viewer);
}

}  // namespace controlserver
