// Every node of one network map, this node included, indexed once when the
// map is installed for the questions asked per packet and per connection:
// which node owns an address, and which node a name stands for.
//
// Names are matched without regard to case (simple case folding) and
// without a trailing dot. A name can stand for several nodes, since host
// names are chosen by each node itself; the index then decides, so that no
// node can take over a name another one holds by its DNS name:
//   1. a node whose DNS name, its first label, or its name without the
//      mesh's DNS suffix is the name, over one that has it only as host name;
//   2. then an online node over an offline one (this node counts as online);
//   3. then the node with the lowest mesh address.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types/netmap/netmap.h"
#include "util/netip/netip.h"

namespace ipnlocal {

class PeerIndex {
 public:
  PeerIndex() = default;
  explicit PeerIndex(const netmap::NetworkMap& nm);

  // The node that owns `addr`: for a mesh address the node that has it as
  // one of its addresses; for any other the peer whose route (its allowed
  // IPs, or its addresses when it has none) is the longest prefix
  // containing it. Null when there is none.
  netmap::NodeView ForIP(util::netip::Addr addr) const;

  // The peer a name stands for under the rules above; null for none. This
  // node is left out: a connect rule names a peer.
  netmap::NodeView PeerForName(std::string_view name) const;
  // That peer's first IPv4 mesh address, else its first IPv6 one.
  std::optional<util::netip::Addr> PeerAddrForName(std::string_view name) const;

  // The address a name stands for, this node included (it counts as
  // online): a node's address chosen by `network`
  // ("...4" its first IPv4 address, "...6" its first IPv6 one, otherwise
  // the first IPv4 address, else the first IPv6 one), or else an extra DNS
  // record of the map of a fitting family, named in full or without the
  // mesh's DNS suffix.
  std::optional<util::netip::Addr> LookupName(std::string_view name, std::string_view network) const;

 private:
  std::map<util::netip::Addr, netmap::NodeView> by_mesh_addr_;
  std::vector<netmap::NodeView> peers_;                       // for routes
  // How well a node holds a name; higher wins.
  enum class Claim { HostName = 0, DNSName = 1 };
  struct Candidate {
    netmap::NodeView node;
    Claim claim;
    bool online;
    std::optional<util::netip::Addr> lowest;  // the node's lowest mesh address
  };
  static bool Better(const Candidate& a, const Candidate& b);
  std::map<std::string, Candidate> peer_names_;  // folded name -> the best peer
  std::map<std::string, Candidate> self_names_;  // folded name -> this node
  std::multimap<std::string, util::netip::Addr> extra_records_;  // folded name -> address
};

}  // namespace ipnlocal
