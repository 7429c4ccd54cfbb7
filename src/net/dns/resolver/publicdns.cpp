/*
 * Holds a fixed table of public DNS services, each a DNS-over-HTTPS URL with its plain addresses,
 * and looks entries up from either side by scanning the table in order.
 */
#include "net/dns/resolver/publicdns.h"

namespace resolver {

namespace {

using util::netip::Addr;

// Each parse result is dereferenced, so every text here must be a valid address.
std::vector<Addr> Parse(std::initializer_list<const char*> texts) {
  std::vector<Addr> out;
  for (const char* t : texts) out.push_back(*Addr::Parse(t));
  return out;
}

const std::vector<PublicDNSService>& Table() {
  static const std::vector<PublicDNSService> table = {
      {"https://dns.google/dns-query", Parse({"8.8.8.8", "8.8.4.4", "2001:4860:4860::8888", "2001:4860:4860::8844"})},
      {"https://cloudflare-dns.com/dns-query",
       Parse({"1.1.1.1", "1.0.0.1", "2606:4700:4700::1111", "2606:4700:4700::1001"})},
      {"https://dns.quad9.net/dns-query", Parse({"9.9.9.9", "149.112.112.112", "2620:fe::fe", "2620:fe::9"})},
  };
  return table;
}

}  // namespace

const PublicDNSService* PublicServiceForIP(Addr ip) {
  // Unmap lets an IPv4-mapped IPv6 address match the table's IPv4 entries.
  ip = ip.Unmap();
  for (const auto& s : Table())
    for (const auto& a : s.Addrs)
      if (a == ip) return &s;
  return nullptr;
}

// Matches the URL exactly and returns a copy of the addresses.
std::vector<Addr> PublicDoHAddrs(std::string_view url) {
  for (const auto& s : Table())
    if (s.DoHURL == url) return s.Addrs;
  return {};
}

}  // namespace resolver
