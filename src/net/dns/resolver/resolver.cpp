/*
 * Answers queries for names the node knows itself and passes the rest to the Forwarder. SetConfig
 * sets the forwarder's routes and rebuilds the maps from names to addresses and from addresses to
 * names. Respond parses the query and uses ResolveReverse for PTR and ResolveLocal for every other
 * type. It then builds an authoritative answer, adding an SOA record for empty answers inside a
 * local domain. Query tries Respond first and forwards only on ErrNotOurName. A forwarded query
 * that timed out becomes SERVFAIL.
 */
#include "net/dns/resolver/resolver.h"

#include <charconv>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dns/resolver/names.h"
#include "net/lxaddr/lxaddr.h"
#include "util/format.h"
#include "util/metrics.h"
#include "util/time.h"

namespace resolver {

namespace {

using util::netip::Addr;
using util::netip::AddrPort;
namespace dm = dnsmessage;

// Unsigned 32-bit with an optional base prefix: "0x" hex, "0o" or a
// leading "0" octal, "0b" binary.
std::optional<uint32_t> ParseSite(std::string_view s) {
  // Examples: "0x1f" gives 31, "017" gives 15, "0b101" gives 5, and "0" stays decimal 0. A bare
  // "0x" is only two characters, so it falls to the leading-zero octal case and then fails on "x".
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  uint32_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Rejects empty text, values above 32 bits and trailing characters.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// The four-in-six address a name asks for, if it is such a name.
std::optional<Addr> ParseFourInSix(const std::string& name) {
  // The shortest possible form, "1-2-3-4-via-0", has 13 characters.
  if (name.size() <= 12) return std::nullopt;
  const size_t dot = name.find('.');
  const std::string first = name.substr(0, dot);
  const std::string rest = name.substr(dot + 1);
  const size_t via = first.find("-via-");
  if (via == std::string::npos) return std::nullopt;
  // An empty rest (a name like "1-2-3-4-via-7.") is accepted; otherwise the rest must lie under
  // one of FourInSixDomains.
  bool domain_ok = rest.empty();
  for (const auto& d : FourInSixDomains()) domain_ok = domain_ok || NameHasSuffix(rest, d);
  if (!domain_ok) return std::nullopt;
  std::string v4 = first.substr(0, via);
  for (char& c : v4)
    if (c == '-') c = '.';
  auto ip = Addr::Parse(v4);
  if (!ip || !ip->Is4()) return std::nullopt;
  // Skips the five characters of "-via-".
  auto site = ParseSite(std::string_view(first).substr(via + 5));
  if (!site) return std::nullopt;
  return FourInSixAddr(*site, *ip);
}

// The four labels are reversed: "4.3.2.1.in-addr.arpa." gives 1.2.3.4. A fifth label, fewer than
// four labels, or an empty label fails.
std::optional<Addr> ParseInAddrArpa(std::string_view name) {
  constexpr std::string_view kSuffix = ".in-addr.arpa.";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  std::array<std::string_view, 4> parts;
  size_t n = 0;
  while (!name.empty()) {
    if (n == 4) return std::nullopt;
    const size_t dot = name.find('.');
    parts[n++] = name.substr(0, dot);
    name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
  }
  if (n != 4) return std::nullopt;
  auto ip = Addr::Parse(util::Sprintf("%s.%s.%s.%s", parts[3], parts[2], parts[1], parts[0]));
  if (!ip || !ip->Is4()) return std::nullopt;
  return *ip;
}

// Accepts only lower-case hex, which Respond ensures by lower-casing the name first.
std::optional<Addr> ParseIP6Arpa(std::string_view name) {
  constexpr std::string_view kSuffix = ".ip6.arpa.";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // 32 nibbles, each a single hex digit followed by a dot but the last.
  if (name.size() != 63) return std::nullopt;
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < 32; i++) {
    const char c = name[2 * i];
    if (i < 31 && name[2 * i + 1] != '.') return std::nullopt;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else return std::nullopt;
    // Example: the first label (i = 0) is nibble 31, the low half of b[15]; the last label is the
    // high half of b[0].
    const size_t nibble = 31 - i;  // the first label is the lowest nibble
    b[nibble / 2] |= static_cast<uint8_t>(nibble % 2 == 0 ? v << 4 : v);
  }
  return Addr::V6(b);
}

// The IPv4 mesh address a mesh IPv6 address embeds in its last 32 bits
// (fd7a:115c:a1e0::a.b.c.d).
std::optional<Addr> EmbeddedMeshIPv4(Addr ip) {
  // Bytes 6 to 11 must be zero, and the trailing IPv4 address must itself be a mesh address.
  if (!ip.Is6() || !lxaddr::IsMeshIPv6(ip)) return std::nullopt;
  const auto& b = ip.As16();
  for (int i = 6; i < 12; i++)
    if (b[i] != 0) return std::nullopt;
  Addr v4 = Addr::V4({b[12], b[13], b[14], b[15]});
  if (!lxaddr::IsMeshIPv4(v4)) return std::nullopt;
  return v4;
}

// Produces "{suffix:[r1 r2] ...}" in the map's key order.
std::string RoutesString(const std::map<std::string, std::vector<dnstype::Resolver>>& routes) {
  std::string out = "{";
  bool first = true;
  for (const auto& [suffix, rs] : routes) {
    if (!first) out += ' ';
    first = false;
    out += suffix + ":[";
    for (size_t i = 0; i < rs.size(); i++) out += (i ? " " : "") + dnstype::ResolverString(rs[i]);
    out += "]";
  }
  return out + "}";
}

}  // namespace

std::string Config::String() const {
  std::string hosts = "{";
  bool first = true;
  for (const auto& [name, addrs] : Hosts) {
    if (!first) hosts += ' ';
    first = false;
    hosts += name + ":[";
    for (size_t i = 0; i < addrs.size(); i++) hosts += (i ? " " : "") + addrs[i].String();
    hosts += "]";
  }
  hosts += "}";
  std::string domains = "[";
  for (size_t i = 0; i < LocalDomains.size(); i++) domains += (i ? " " : "") + LocalDomains[i];
  domains += "]";
  std::string sub = "[";
  first = true;
  for (const auto& s : SubdomainHosts) {
    sub += (first ? "" : " ") + s;
    first = false;
  }
  sub += "]";
  return util::Sprintf("{AcceptDNS:%t Routes:%s Hosts:%s LocalDomains:%s SubdomainHosts:%s}", AcceptDNS,
                       RoutesString(Routes), hosts, domains, sub);
}

// A single static instance, so that callers can test for it with Is. Query forwards a query only
// when it sees this error.
const util::Error& ErrNotOurName() {
  static const util::Error e = util::Error::New("not a Lanternix DNS name");
  return e;
}

const std::vector<std::string>& FourInSixDomains() {
  static const std::vector<std::string> domains = {"via.lanternix.net.", "via.lanternix.mesh."};
  return domains;
}

// The site goes into bytes 8 to 11, most significant byte first.
Addr FourInSixAddr(uint32_t site, Addr v4) {
  // fd7a:115c:a1e0:b1a::/64, then the 32-bit site, then the IPv4 address.
  std::array<uint8_t, 16> b = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0x0b, 0x1a};
  b[8] = static_cast<uint8_t>(site >> 24);
  b[9] = static_cast<uint8_t>(site >> 16);
  b[10] = static_cast<uint8_t>(site >> 8);
  b[11] = static_cast<uint8_t>(site);
  const auto v = v4.As4();
  std::copy(v.begin(), v.end(), b.begin() + 12);
  return Addr::V6(b);
}

// The constructor is private, so creation goes through here. Query calls shared_from_this, which
// needs a shared_ptr owner.
std::shared_ptr<Resolver> Resolver::New(boost::asio::any_io_executor executor, ForwarderOptions options) {
  return std::shared_ptr<Resolver>(new Resolver(std::move(executor), std::move(options)));
}

// logf_ is built from options in the initializer list, before the body moves options into the
// forwarder. The forwarder's own lines therefore do not get the "resolver: " prefix.
Resolver::Resolver(boost::asio::any_io_executor executor, ForwarderOptions options)
    : logf_(options.Logf.WithPrefix("resolver: ")) {
  forwarder_ = Forwarder::New(std::move(executor), std::move(options));
}

// Both maps are rebuilt from scratch. Host names are lower-cased and given a final dot so they
// compare equal to query names. "Web" and "web." therefore merge into one address list.
void Resolver::SetConfig(const Config& cfg) {
  forwarder_->SetRoutes(cfg.Routes, cfg.AcceptDNS);
  local_domains_ = cfg.LocalDomains;
  host_to_ip_.clear();
  ip_to_host_.clear();
  for (const auto& [name, addrs] : cfg.Hosts) {
    std::string n = LowerASCII(name);
    if (!n.ends_with('.')) n += '.';
    for (const Addr& a : addrs) ip_to_host_.emplace(a, n);
    auto& list = host_to_ip_[n];
    list.insert(list.end(), addrs.begin(), addrs.end());
  }
  subdomain_hosts_.clear();
  for (const auto& s : cfg.SubdomainHosts) {
    std::string n = LowerASCII(s);
    if (!n.ends_with('.')) n += '.';
    subdomain_hosts_.insert(n);
  }
}

// A second call does nothing.
void Resolver::Close() {
  if (closed_) return;
  closed_ = true;
  forwarder_->Close();
}

// Returns the first matching local domain in configured order, not the longest one; returns empty
// when no domain matches.
std::string Resolver::AuthoritativeZone(const std::string& name) const {
  for (const auto& d : local_domains_)
    if (NameHasSuffix(name, d)) return d;
  return {};
}

// Checks run in this order: onion names, the service name, four-in-six names, exact hosts, parent
// hosts that allow subdomains, and finally the local-domain NXDOMAIN or ErrNotOurName.
util::Result<Resolver::Local> Resolver::ResolveLocal(const std::string& name, uint16_t type) {
  Count("dns_resolve_local");
  if (NameHasSuffix(name, "onion.")) {
    Count("dns_resolve_local_error_onion");
    return Local::Code(dm::RCodeNameError);
  }
  // Types other than A and AAAA fall through to the lookups below.
  if (name == kServiceName) {
    if (type == dm::TypeA) return Local::Address(*Addr::Parse("100.100.100.100"));
    if (type == dm::TypeAAAA) return Local::Address(*Addr::Parse("fd7a:115c:a1e0::53"));
  }
  if (type == dm::TypeA || type == dm::TypeAAAA || type == dm::TypeALL) {
    if (auto via = ParseFourInSix(name)) {
      // An A query for a four-in-six name gets success with no record; AAAA and ALL get the IPv6
      // address.
      if (type == dm::TypeA) return Local::Code(dm::RCodeSuccess);
      return Local::Address(*via);
    }
  }
  const std::vector<Addr>* addrs = nullptr;
  if (auto it = host_to_ip_.find(name); it != host_to_ip_.end()) {
    addrs = &it->second;
  } else {
    // Walks up the parents one label at a time: for "x.y.host." it tries "y.host." and then
    // "host.". It takes the first parent that is listed in SubdomainHosts and has addresses. The
    // dot + 1 check stops before the final dot.
    for (size_t dot = name.find('.'); dot != std::string::npos && dot + 1 < name.size(); dot = name.find('.', dot + 1)) {
      const std::string parent = name.substr(dot + 1);
      if (!subdomain_hosts_.count(parent)) continue;
      if (auto p = host_to_ip_.find(parent); p != host_to_ip_.end()) {
        addrs = &p->second;
        break;
      }
    }
  }
  // Unknown names get NXDOMAIN inside a local domain; elsewhere they become ErrNotOurName, which
  // sends them to the forwarder.
  if (!addrs) {
    if (!AuthoritativeZone(name).empty()) {
      Count("dns_resolve_local_error_missing");
      return Local::Code(dm::RCodeNameError);
    }
    Count("dns_resolve_local_error_refused");
    return ErrNotOurName();
  }
  // Returns an invalid Addr when no address fits. Respond then writes no record, which gives
  // success with an empty answer.
  auto first_of = [&](auto pred) -> Addr {
    for (const Addr& a : *addrs)
      if (pred(a)) return a;
    return Addr();
  };
  switch (type) {
    case dm::TypeA: {
      Addr a = first_of([](const Addr& x) { return x.Is4(); });
      Count(a.IsValid() ? "dns_resolve_local_ok_a" : "dns_resolve_local_no_a");
      return Local::Address(a);
    }
    case dm::TypeAAAA: {
      Addr a = first_of([](const Addr& x) { return x.Is6(); });
      Count(a.IsValid() ? "dns_resolve_local_ok_aaaa" : "dns_resolve_local_no_aaaa");
      return Local::Address(a);
    }
    case dm::TypeALL: {
      Addr a = first_of([](const Addr& x) { return x.IsValid(); });
      Count(a.IsValid() ? "dns_resolve_local_ok_all" : "dns_resolve_local_no_all");
      return Local::Address(a);
    }
    case dm::TypeNS:
    case dm::TypeSOA:
    case dm::TypeHINFO:
    case dm::TypeAXFR:
      Count("dns_resolve_local_not_impl_type");
      return Local::Code(dm::RCodeNotImplemented);
    // Any other type gets success with no records.
    default:
      Count("dns_resolve_local_no_record_type");
      return Local::Code(dm::RCodeSuccess);
  }
}

util::Result<Resolver::Local> Resolver::ResolveReverse(const std::string& name) {
  // Service-discovery browse names are never answered here.
  if (IsBonjourBrowsingName(name)) {
    Count("dns_reverse_miss_bonjour");
    return ErrNotOurName();
  }
  std::optional<Addr> ip = ParseInAddrArpa(name);
  if (!ip) ip = ParseIP6Arpa(name);
  if (!ip) {
    Count("dns_reverse_miss_other");
    return ErrNotOurName();
  }
  std::vector<Addr> candidates;
  // A mesh IPv6 address that embeds a mesh IPv4 address is looked up by the IPv4 address first,
  // then as itself.
  if (auto v4 = EmbeddedMeshIPv4(*ip)) candidates.push_back(*v4);
  candidates.push_back(*ip);
  for (const Addr& a : candidates) {
    if (a == lxaddr::ServiceIP() || a == lxaddr::ServiceIPv6()) return Local::Name(kServiceName);
    if (auto it = ip_to_host_.find(a); it != ip_to_host_.end()) return Local::Name(it->second);
  }
  // NXDOMAIN only when the reverse name itself lies in a local domain.
  if (!AuthoritativeZone(name).empty()) return Local::Code(dm::RCodeNameError);
  Count("dns_reverse_miss_other");
  return ErrNotOurName();
}

util::Result<std::vector<uint8_t>> Resolver::Respond(std::span<const uint8_t> query) {
  auto h = dm::ParseHeader(query);
  if (!h) {
    Count("dns_query_respond_error_parse");
    return util::Errorf("parseQuery: %v", h.error());
  }
  // A response arriving as a query fails with ErrNotQuery, which Query passes on without
  // forwarding.
  if (h->Response) return ErrNotQuery();
  auto fq = dm::ParseFirstQuestion(query);
  if (!fq) {
    if (fq.error().Is(dm::ErrNoQuestions())) {
      Count("dns_query_respond_error_no_question");
      logf_("parseQuery(%02x): no DNS questions", query);
    } else {
      Count("dns_query_respond_error_parse");
      logf_("parseQuery(%02x): %v", query, fq.error());
    }
    // The question could not be read, so the FORMERR answer is built from the header alone.
    return dm::ErrorResponse(query.first(dm::kHeaderLen), dm::RCodeFormatError);
  }
  const std::string name = LowerASCII(fq->question.Name);
  if (!dm::IsFQDN(name)) {
    Count("dns_query_respond_error_not_fqdn");
    return dm::ErrorResponse(query, dm::RCodeFormatError);
  }
  const uint16_t type = fq->question.Type;
  auto local = type == dm::TypePTR ? ResolveReverse(name) : ResolveLocal(name, type);
  // ErrNotOurName and other lookup errors go up to Query, which decides whether to forward.
  if (!local) return local.error();

  dm::Header out;
  out.ID = h->ID;
  out.Response = true;
  out.OpCode = h->OpCode;
  out.Authoritative = true;
  out.RecursionDesired = h->RecursionDesired;
  // Recursion is reported as available whenever the client asked for it.
  out.RecursionAvailable = h->RecursionDesired;
  out.RCode = local->rcode;
  dm::Builder b(out);
  // Written out again rather than copied: a compression pointer in the
  // query's question would point into this answer's different bytes.
  if (auto err = b.Question(fq->question)) return err;
  bool has_answer = false;
  if (local->rcode == dm::RCodeSuccess) {
    util::Error err;
    if (!local->ptr.empty()) {
      err = b.PTR(dm::Builder::Section::Answer, name, local->ptr, kLocalTTL);
      has_answer = !err;
    } else if (local->addr.IsValid()) {
      err = local->addr.Is4() ? b.A(dm::Builder::Section::Answer, name, local->addr, kLocalTTL)
                              : b.AAAA(dm::Builder::Section::Answer, name, local->addr, kLocalTTL);
      has_answer = !err;
    }
    if (err) return err;
    if (has_answer) Count(type == dm::TypePTR ? "dns_query_magic_success_reverse" : "dns_query_magic_success_name");
  }
  const bool address_type = type == dm::TypeA || type == dm::TypeAAAA || type == dm::TypeALL;
  // NXDOMAIN, and an empty answer to an address query, get an SOA record in the authority section
  // when the name lies in a local domain. The zone serves as both NS and mailbox, and the serial
  // is the current Unix time.
  if (local->rcode == dm::RCodeNameError || (local->rcode == dm::RCodeSuccess && address_type && !has_answer)) {
    const std::string zone = AuthoritativeZone(name);
    if (!zone.empty()) {
      dm::Builder::SOAData soa;
      soa.NS = zone;
      soa.MBox = zone;
      soa.Serial = static_cast<uint32_t>(util::Time::Now().Unix());
      soa.Refresh = soa.Retry = soa.Expire = soa.MinTTL = kSOATTL;
      if (auto err = b.SOA(dm::Builder::Section::Authority, zone, soa, kSOATTL)) return err;
    }
  }
  return b.Finish();
}

boost::asio::awaitable<util::Result<std::vector<uint8_t>>> Resolver::Query(util::Context ctx, std::vector<uint8_t> query,
                                                                           std::string family, AddrPort from) {
  Count("dns_query_local");
  if (closed_) {
    Count("dns_query_local_error_closed");
    co_return util::ErrClosed();
  }
  auto local = Respond(query);
  if (local) {
    std::vector<uint8_t> answer = std::move(*local);
    // A local answer larger than the client's EDNS buffer, or than 512 bytes without EDNS, gets TC
    // set and keeps its records; the UDP client then retries over TCP.
    if (family == "udp" && !dm::IsTruncated(answer)) {
      const size_t limit = dm::EDNSBufferSize(query).value_or(512);
      if (answer.size() > limit) dm::SetTruncated(answer);
    }
    co_return answer;
  }
  if (!local.error().Is(ErrNotOurName())) co_return local.error();
  // The time limit is derived from the client's context, so the client giving up also stops the
  // forwarding.
  util::Context fctx = ctx.WithTimeout(forwarder_->QueryTimeout());
  // Holds the resolver and the forwarder across the suspension, so that Close or a dropped owner
  // cannot destroy them mid-query.
  auto self = shared_from_this();
  auto fwd = forwarder_;
  // Built before the query is moved away. It holds an error if the query cannot be turned into an
  // error answer.
  auto servfail = dm::ErrorResponse(query, dm::RCodeServerFailure);
  auto answer = co_await fwd->Forward(fctx, std::move(query), std::move(family), from);
  if (answer) co_return answer;
  // A query whose time ran out still gets an answer (the client would
  // otherwise wait for its own time-out), unless the client's side gave up,
  // the resolver closed, or the query never parsed.
  if (ctx.Done() || closed_ || !servfail || !fctx.Done()) co_return answer.error();
  logf_("forward: %v", answer.error());
  co_return std::move(*servfail);
}

}  // namespace resolver
