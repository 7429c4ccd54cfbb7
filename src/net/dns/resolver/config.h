// What the built-in resolver is told: the names it answers itself and where
// it forwards the rest.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "types/dnstype/dnstype.h"
#include "util/netip/netip.h"

namespace resolver {

struct Config {
  bool AcceptDNS = false;
  // Fully qualified suffix to the resolvers that answer names under it.
  std::map<std::string, std::vector<dnstype::Resolver>> Routes;
  // Fully qualified, lower-case names to their addresses.
  std::map<std::string, std::vector<util::netip::Addr>> Hosts;
  // Suffixes the node answers for itself, sorted; names under them that it
  // does not know get NXDOMAIN instead of being forwarded.
  std::vector<std::string> LocalDomains;
  std::set<std::string> SubdomainHosts;

  friend bool operator==(const Config&, const Config&) = default;
  std::string String() const;
};

}  // namespace resolver
