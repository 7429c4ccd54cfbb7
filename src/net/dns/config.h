// The node's DNS configuration: what the built-in resolver answers for
// itself, where it forwards everything else, and what the operating system
// would be told.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "types/dnstype/dnstype.h"
#include "util/netip/netip.h"

namespace dns {

struct Config {
  bool AcceptDNS = false;
  // Resolvers for names that no route covers.
  std::vector<dnstype::Resolver> DefaultResolvers;
  // Fully qualified domain to its resolvers; an empty list means the built-in
  // resolver answers for that domain.
  std::map<std::string, std::vector<dnstype::Resolver>> Routes;
  std::vector<std::string> SearchDomains;  // fully qualified
  std::map<std::string, std::vector<util::netip::Addr>> Hosts;
  // Names whose sub-names resolve to the name's own addresses.
  std::set<std::string> SubdomainHosts;
  bool OnlyIPv6 = false;
  // The mesh's host names are served without a route to the built-in
  // resolver.
  bool MeshDNSHostsUnrouted = false;

  friend bool operator==(const Config&, const Config&) = default;
  bool IsZero() const { return *this == Config{}; }
  // A one-line summary for logs.
  std::string String() const;
};

}  // namespace dns
