// Which peers a node is sent: those the packet filter lets it reach and those
// that may reach it. A mesh with a strict filter thus gives each node a
// small map. A node that no rule names in either direction is sent no peers.
#pragma once

#include <vector>

#include "lantcfg/filter.h"
#include "util/netip/netip.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace controlserver {

class PeerFilter {
 public:
  using Addresses = std::vector<util::netip::Prefix>;

  // Rules that do not compile leave out only themselves, as on the nodes.
  explicit PeerFilter(const std::vector<lantcfg::FilterRule>& rules);

  // Whether the node with addresses `viewer` is sent the one with `peer`.
  bool Visible(const Addresses& viewer, const Addresses& peer) const;

 private:
  bool Reaches(const Addresses& from, const Addresses& to) const;

  std::vector<filtertype::Match> matches_;
  bool all_ = false;  // some rule lets every address reach every address
};

}  // namespace controlserver
