// A DNS resolver as the node's DNS configuration names it. It is the record
// the control server sends (lantcfg::Resolver), so resolvers pass from the
// network map into the DNS configuration unchanged.
#pragma once

#include <string>

#include "lantcfg/dns.h"

namespace dnstype {

using Resolver = lantcfg::Resolver;

// "Addr" alone, or "{Addr bootstrap=[a b] exit-node}" with what is set
// beyond it.
std::string ResolverString(const Resolver& r);

}  // namespace dnstype
