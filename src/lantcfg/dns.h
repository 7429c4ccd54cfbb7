// DNS settings handed to the node by the control server.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "lantcfg/types.h"

namespace lantcfg {

struct Resolver {
  // Where the resolver is reached, as the server gives it: an address,
  // address:port or URL.
  std::string Addr;
  std::vector<netip::Addr> BootstrapResolution;
  bool UseWithExitNode = false;
  friend bool operator==(const Resolver&, const Resolver&) = default;
};
BOOST_DESCRIBE_STRUCT(Resolver, (), (Addr, BootstrapResolution, UseWithExitNode))
constexpr auto JsonOptions(const Resolver*) { return util::jsoncodec::Options(util::jsoncodec::Omit::Empty); }

struct DNSRecord {
  std::string Name;
  std::string Type;  // empty: A or AAAA, by the value
  std::string Value;
  friend bool operator==(const DNSRecord&, const DNSRecord&) = default;
};
BOOST_DESCRIBE_STRUCT(DNSRecord, (), (Name, Type, Value))
constexpr auto JsonOptions(const DNSRecord*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitZero("Type"));
}

struct DNSConfig {
  std::vector<Resolver> Resolvers;
  // Split DNS: resolvers per domain suffix; an empty list means the built-in
  // resolver answers for that suffix.
  std::map<std::string, std::vector<Resolver>> Routes;
  std::vector<Resolver> FallbackResolvers;
  std::vector<std::string> Domains;
  bool Proxied = false;
  std::vector<netip::Addr> Nameservers;
  std::vector<std::string> CertDomains;
  std::vector<DNSRecord> ExtraRecords;
  std::vector<std::string> ExitNodeFilteredSet;
  std::string TempCorpIssue13969;
  friend bool operator==(const DNSConfig&, const DNSConfig&) = default;
};
BOOST_DESCRIBE_STRUCT(DNSConfig, (),
                      (Resolvers, Routes, FallbackResolvers, Domains, Proxied, Nameservers, CertDomains, ExtraRecords,
                       ExitNodeFilteredSet, TempCorpIssue13969))
constexpr auto JsonOptions(const DNSConfig*) {
  using namespace util::jsoncodec;
  return Options(Omit::Empty, OmitZero("Proxied"), OmitZero("TempCorpIssue13969"));
}

}  // namespace lantcfg
