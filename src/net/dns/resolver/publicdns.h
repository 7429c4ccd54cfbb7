// Well-known public DNS services: their plain addresses and their
// DNS-over-HTTPS endpoints, so that a query for one of their addresses can
// go over HTTPS first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/netip/netip.h"

namespace resolver {

struct PublicDNSService {
  std::string DoHURL;
  std::vector<util::netip::Addr> Addrs;  // the plain resolvers
  bool DoHOnly = false;                  // the plain addresses are not used
};

// The service a plain resolver address belongs to, if any.
const PublicDNSService* PublicServiceForIP(util::netip::Addr ip);
// The addresses of a known DNS-over-HTTPS endpoint; empty when unknown.
std::vector<util::netip::Addr> PublicDoHAddrs(std::string_view url);

}  // namespace resolver
