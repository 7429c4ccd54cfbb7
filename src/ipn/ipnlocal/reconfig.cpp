/*
 * Turns a network map and preferences into what the data plane runs on: the WireGuard
 * configuration, the router configuration, the DNS configuration, and the packet filter's inputs
 * and filters. Each exported function computes its result only from its arguments. The only
 * outside calls are the logger and the optional InterfacesFunc, which RouterConfig and
 * ComputeFilterInputs consult only when an exit node is selected or a default route is advertised.
 * A private IPSet turns added and removed prefixes into minimal, sorted prefix lists for the
 * filter's local and log ranges. Filters are meant to be built by ComputeFilterInputs, then
 * FilterInputs::Equal against the last inputs, then BuildFilters with SrcIPHasCapForFilter as its
 * capability test.
 */
#include "ipn/ipnlocal/reconfig.h"

#include <algorithm>
#include <any>

#include "ipn/ipnlocal/peerapi.h"
#include "net/lxaddr/lxaddr.h"
#include "types/netmap/capability.h"
#include "util/format.h"

namespace ipnlocal {
namespace {

namespace netip = util::netip;
using U128 = unsigned __int128;

// Reverse-lookup zone that DNSConfigForNetmap adds to Routes, with no resolvers, when the map's
// DNS is proxied.
constexpr std::string_view kMeshReverseIPv6Zone = "0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.";
// Limits checked by ToFQDN. The name limit is compared against the length without the trailing
// dot, hence the size() - 1 there.
constexpr int kMaxDNSNameLength = 253;  // without the final dot
constexpr int kMaxDNSLabelLength = 63;

std::string Join(const std::vector<netip::Prefix>& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) out += ' ';
    out += ps[i].String();
  }
  return out + "]";
}

// An IPv4-mapped IPv6 prefix as the IPv4 prefix it stands for.
netip::Prefix UnmapPrefix(const netip::Prefix& p) {
  if (!p.IsValid() || !p.addr().Is4In6()) return p;
  return netip::Prefix(p.addr().Unmap(), std::max(p.bits() - 96, 0));
}

// A set of addresses built by adding and removing prefixes, read back as the
// fewest prefixes that cover exactly the set, in ascending order (IPv4 first).
class IPSet {
 public:
  // Invalid prefixes are dropped silently because RangeOf returns nothing for them.
  void AddPrefix(const netip::Prefix& p) {
    if (auto r = RangeOf(p)) Add(r->family == 4 ? v4_ : v6_, r->lo, r->hi);
  }
  void RemovePrefix(const netip::Prefix& p) {
    if (auto r = RangeOf(p)) Remove(r->family == 4 ? v4_ : v6_, r->lo, r->hi);
  }
  void AddAddr(const netip::Addr& a) {
    const netip::Addr u = a.Unmap();
    if (u.IsValid()) AddPrefix(netip::Prefix(u, u.BitLen()));
  }
  // Merges range by range. Each Add re-sorts and re-coalesces, so the result keeps the same
  // invariants as a single Add.
  void AddSet(const IPSet& other) {
    for (const auto& r : other.v4_) Add(v4_, r.lo, r.hi);
    for (const auto& r : other.v6_) Add(v6_, r.lo, r.hi);
  }
  // Emits IPv4 blocks before IPv6 because the families are stored separately. Within each family
  // the ranges are already sorted and disjoint, so the output is ascending.
  std::vector<netip::Prefix> Prefixes() const {
    std::vector<netip::Prefix> out;
    for (const auto& r : v4_) Emit(4, r.lo, r.hi, out);
    for (const auto& r : v6_) Emit(6, r.lo, r.hi, out);
    return out;
  }

 private:
  // Invariant after every Add: sorted by lo, with no two ranges overlapping or touching. Remove
  // keeps the ranges sorted and disjoint.
  struct Range {
    U128 lo, hi;  // inclusive
  };
  // Result of RangeOf: family 4 or 6 plus the inclusive integer range, with IPv4 values held in
  // the low 32 bits.
  struct FamilyRange {
    int family;
    U128 lo, hi;
  };

  // Builds a mask of host_bits low ones, e.g. HostMask(8) = 0xff. A width of 128 is special-cased
  // because shifting a 128-bit value by 128 is undefined.
  static U128 HostMask(int host_bits) { return host_bits >= 128 ? ~U128(0) : (U128(1) << host_bits) - 1; }
  // Highest value of a family. Emit uses it to stop before end + 1 leaves the family.
  static U128 MaxOf(int family) { return family == 4 ? U128(0xffffffffu) : ~U128(0); }

  static std::optional<FamilyRange> RangeOf(const netip::Prefix& p0) {
    const netip::Prefix p = UnmapPrefix(p0);
    if (!p.IsValid()) return std::nullopt;
    const netip::Addr a = p.addr();
    U128 v = 0;
    if (a.Is4()) {
      for (uint8_t b : a.As4()) v = (v << 8) | b;
    } else {
      for (uint8_t b : a.As16()) v = (v << 8) | b;
    }
    const U128 mask = HostMask(a.BitLen() - p.bits());
    return FamilyRange{a.Is4() ? 4 : 6, v & ~mask, (v & ~mask) | mask};
  }

  // Appends, sorts by lo, then coalesces ranges that overlap or touch (r.lo <= hi + 1), so [1,5]
  // and [6,9] become [1,9]. When hi is already the maximum, hi + 1 would wrap to 0 and block the
  // merge; the explicit hi == max test covers that case.
  static void Add(std::vector<Range>& rs, U128 lo, U128 hi) {
    rs.push_back({lo, hi});
    std::sort(rs.begin(), rs.end(), [](const Range& x, const Range& y) { return x.lo < y.lo; });
    std::vector<Range> merged;
    for (const Range& r : rs) {
      if (!merged.empty() && (merged.back().hi == ~U128(0) || r.lo <= merged.back().hi + 1)) {
        merged.back().hi = std::max(merged.back().hi, r.hi);
      } else {
        merged.push_back(r);
      }
    }
    rs = std::move(merged);
  }

  // Keeps ranges that miss [lo,hi]. For ranges that hit it, keeps the part below lo and the part
  // above hi, so removing [4,6] from [1,9] leaves [1,3] and [7,9]. The guards imply lo > 0 and hi
  // < max, so lo - 1 and hi + 1 cannot wrap.
  static void Remove(std::vector<Range>& rs, U128 lo, U128 hi) {
    std::vector<Range> out;
    for (const Range& r : rs) {
      if (r.hi < lo || r.lo > hi) {
        out.push_back(r);
        continue;
      }
      if (r.lo < lo) out.push_back({r.lo, lo - 1});
      if (r.hi > hi) out.push_back({hi + 1, r.hi});
    }
    rs = std::move(out);
  }

  // Inverse of RangeOf: writes v back big-endian into 4 or 16 address bytes.
  static netip::Prefix PrefixOf(int family, U128 v, int bits) {
    if (family == 4) {
      std::array<uint8_t, 4> b{};
      for (int i = 3; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
      return netip::Prefix(netip::Addr::V4(b), bits);
    }
    std::array<uint8_t, 16> b{};
    for (int i = 15; i >= 0; --i, v >>= 8) b[i] = static_cast<uint8_t>(v);
    return netip::Prefix(netip::Addr::V6(b), bits);
  }

  // The largest aligned blocks from lo to hi.
  static void Emit(int family, U128 lo, U128 hi, std::vector<netip::Prefix>& out) {
    // Each round grows k while lo is aligned to 2^(k+1) and a block of that size still fits up to
    // hi. It then emits lo with length width - k and moves past the block. Example:
    // 10.0.0.1..10.0.0.6 yields .1/32, .2/31, .4/31, .6/32. The k < width bound lets a full range
    // come out as one /0.
    const int width = family == 4 ? 32 : 128;
    for (;;) {
      int k = 0;
      while (k < width) {
        const U128 m = HostMask(k + 1);
        if ((lo & m) != 0 || hi - lo < m) break;
        ++k;
      }
      out.push_back(PrefixOf(family, lo, width - k));
      const U128 end = lo + HostMask(k);
      // end == MaxOf ends the last block of the family, where end + 1 would overflow for IPv6 or
      // leave the IPv4 space.
      if (end >= hi || end == MaxOf(family)) return;
      lo = end + 1;
    }
  }

  // IPv4 and IPv6 ranges are kept apart so that each family's integers share one scale.
  std::vector<Range> v4_, v6_;
};

// `name` made fully qualified ("." added when missing); nothing when it is
// not a DNS name: an empty label, a label over 63 bytes or a name over 253.
std::optional<std::string> ToFQDN(std::string_view name) {
  // An empty name and "." both stand for the root and are returned as ".".
  if (name.empty() || name == ".") return std::string(".");
  std::string fqdn(name);
  if (fqdn.back() != '.') fqdn += '.';
  // The 253 limit excludes the final dot, hence size() - 1.
  if (fqdn.size() - 1 > kMaxDNSNameLength) return std::nullopt;
  size_t start = 0;
  // Each dot closes a label. A zero length rejects "bad..example" and a leading dot. The trailing
  // dot added above guarantees the last label is checked.
  for (size_t i = 0; i < fqdn.size(); ++i) {
    if (fqdn[i] != '.') continue;
    const size_t len = i - start;
    if (len == 0 || len > kMaxDNSLabelLength) return std::nullopt;
    start = i + 1;
  }
  return fqdn;
}

// Whether `name` is `domain` or lies under it (both fully qualified).
bool UnderDomain(std::string_view name, std::string_view domain) {
  if (domain == ".") return true;
  if (name == domain) return true;
  // Requires a dot right before the suffix, so "xcorp.example." is not under "corp.example.". A
  // root domain of "." covers every name.
  return name.size() > domain.size() && name.ends_with(domain) && name[name.size() - domain.size() - 1] == '.';
}

// Linear scan of the peers. An empty ID matches nothing, and null peer entries are skipped.
const lantcfg::Node* PeerByStableID(const netmap::NetworkMap& nm, const lantcfg::StableNodeID& id) {
  if (id.empty()) return nullptr;
  for (const auto& p : nm.Peers) {
    if (p && p->StableID == id) return p.get();
  }
  return nullptr;
}

// A capability version of 26 or more is enough. Otherwise the peer must announce a
// "peerapi-dns-proxy" service with a non-zero port.
bool PeerCanProxyDNS(const lantcfg::Node& p) {
  if (p.Cap >= 26) return true;
  if (!p.Hostinfo) return false;
  for (const auto& s : p.Hostinfo->Services) {
    if (s.Proto == "peerapi-dns-proxy" && s.Port != 0) return true;
  }
  return false;
}

// Keeps, in order, only the resolvers flagged for use while an exit node is on.
std::vector<dnstype::Resolver> UseWithExitNode(const std::vector<dnstype::Resolver>& rs) {
  std::vector<dnstype::Resolver> out;
  for (const auto& r : rs) {
    if (r.UseWithExitNode) out.push_back(r);
  }
  return out;
}

std::vector<netip::Addr> HostAddrs(const std::vector<netip::Prefix>& addrs, bool only_ipv6, bool want_aaaa) {
  bool have4 = false;
  for (const auto& p : addrs) have4 = have4 || p.addr().Is4();
  std::vector<netip::Addr> out;
  for (const auto& p : addrs) {
    const netip::Addr a = p.addr();
    if (only_ipv6) {
      if (a.Is6()) out.push_back(a);
      continue;
    }
    if (a.Is6() && have4 && !want_aaaa) continue;
    out.push_back(a);
  }
  return out;
}

// A map capability can force iptables or nftables, with iptables checked first. A non-empty
// preference wins, and it is logged when it overrides a forced kind.
std::string NetfilterKind(const ipn::Prefs& prefs, const netmap::NetworkMap& nm, const util::Logf& logf) {
  std::string forced;
  if (nm.HasCap(netmap::Capability("linux-netfilter?v=iptables"))) {
    forced = "iptables";
  } else if (nm.HasCap(netmap::Capability("linux-netfilter?v=nftables"))) {
    forced = "nftables";
  }
  if (prefs.NetfilterKind.empty()) return forced;
  if (!forced.empty()) {
    logf("nodeattr netfilter preference %s overridden by c2n pref %s", forced, prefs.NetfilterKind);
  }
  return prefs.NetfilterKind;
}

bool SameMatch(const filter::Match& a, const filter::Match& b) {
  return a.IPProto == b.IPProto && a.Srcs == b.Srcs && a.SrcCaps == b.SrcCaps && a.Dsts == b.Dsts &&
         a.Caps == b.Caps;
}

// Pointer equality is a shortcut. A null list counts as empty, so null and an empty list compare
// equal. Otherwise the lists compare element by element on the fields SameMatch reads.
bool SameMatches(const filter::SharedMatches& a, const filter::SharedMatches& b) {
  if (a == b) return true;
  const size_t na = a ? a->size() : 0, nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i) {
    if (!SameMatch((*a)[i], (*b)[i])) return false;
  }
  return true;
}

// An unset function yields an empty list rather than an error, so callers need no separate null
// check.
util::Result<std::vector<HostInterface>> ListInterfaces(const InterfacesFunc& interfaces) {
  if (!interfaces) return std::vector<HostInterface>{};
  return interfaces();
}

}  // namespace

wgcfg::Config WGConfig(const netmap::NetworkMap& nm, const ipn::Prefs& prefs) {
  // Passes the persisted private key, or the zero key when prefs has no persisted config.
  return wgcfg::FromNetworkMap(nm, prefs.Config ? prefs.Config->PrivateNodeKey : key::NodePrivate{});
}

bool ExitNodeSelected(const ipn::Prefs& prefs) { return !prefs.ExitNodeID.empty() || prefs.ExitNodeIP.IsValid(); }

InterfacePrefixes SplitInterfacePrefixes(const std::vector<HostInterface>& interfaces) {
  InterfacePrefixes out;
  for (const auto& iface : interfaces) {
    const auto& hw = iface.HardwareAddr;
    // Loopback interfaces, and interfaces whose six-byte hardware address starts with 00:15:5d,
    // are internal.
    const bool internal =
        iface.Loopback || (hw.size() == 6 && hw[0] == 0x00 && hw[1] == 0x15 && hw[2] == 0x5d);
    for (const auto& p0 : iface.Prefixes) {
      const netip::Prefix p = UnmapPrefix(p0);
      if (!p.IsValid() || p.IsSingleIP() || lxaddr::IsMeshIP(p.addr())) continue;
      (internal ? out.Internal : out.External).push_back(p.Masked());
    }
  }
  return out;
}

router::Config RouterConfig(const wgcfg::Config& cfg, const ipn::Prefs& prefs, const netmap::NetworkMap& nm,
                            const std::vector<netip::Prefix>& os_routes, const InterfacesFunc& interfaces,
                            util::Logf logf) {
  router::Config rs;
  for (const auto& a : cfg.Addresses) rs.LocalAddrs.push_back(UnmapPrefix(a));
  for (const auto& r : prefs.AdvertiseRoutes) rs.SubnetRoutes.push_back(UnmapPrefix(r));
  rs.SNATSubnetRoutes = !prefs.NoSNAT;
  // EqualBool(false) holds only when the preference is set and false. Both unset and true give
  // false.
  rs.StatefulFiltering = prefs.NoStatefulFiltering.EqualBool(false);
  rs.NetfilterMode = prefs.NetfilterMode;
  rs.NetfilterKind = NetfilterKind(prefs, nm, logf);
  rs.RemoveCGNATDropRule = nm.HasCap(netmap::Capability("disable-linux-cgnat-drop-rule"));

  rs.Routes = os_routes;
  // Only the OS routes are sorted. Everything appended afterwards (default routes, LAN networks,
  // service addresses) keeps its append order after them.
  std::sort(rs.Routes.begin(), rs.Routes.end());

  if (ExitNodeSelected(prefs)) {
    for (const auto* all : {&lxaddr::AllIPv4(), &lxaddr::AllIPv6()}) {
      if (std::find(rs.Routes.begin(), rs.Routes.end(), *all) == rs.Routes.end()) rs.Routes.push_back(*all);
    }
    InterfacePrefixes ip;
    // A listing failure is logged and leaves both interface lists empty. The default routes above
    // stay in place.
    auto list = ListInterfaces(interfaces);
    if (list.ok()) {
      ip = SplitInterfacePrefixes(*list);
    } else {
      logf("failed to discover interface ips: %v", list.error());
    }
    rs.LocalRoutes = ip.Internal;  // virtual-machine networks stay reachable
    if (prefs.ExitNodeAllowLANAccess) {
      rs.LocalRoutes.insert(rs.LocalRoutes.end(), ip.External.begin(), ip.External.end());
    } else {
      // The local networks go into the mesh too, so nothing leaks past the
      // exit node.
      rs.Routes.insert(rs.Routes.end(), ip.External.begin(), ip.External.end());
    }
    logf("allowing exit node access to local IPs: %s", Join(rs.LocalRoutes));
  }

  // Service routes are added only for families the node holds a local address in. The same check
  // filters each VIP service address below.
  bool have4 = false, have6 = false;
  for (const auto& a : rs.LocalAddrs) {
    have4 = have4 || a.addr().Is4();
    have6 = have6 || a.addr().Is6();
  }
  if (have4) rs.Routes.emplace_back(lxaddr::ServiceIP(), 32);
  if (have6) rs.Routes.emplace_back(lxaddr::ServiceIPv6(), 128);

  for (const auto& [addr0, service] : nm.GetIPVIPServiceMap()) {
    const netip::Addr addr = addr0.Unmap();
    if ((addr.Is4() && have4) || (addr.Is6() && have6)) rs.Routes.emplace_back(addr, addr.BitLen());
  }
  return rs;
}

std::string PeerAPIBase(const netmap::NetworkMap& nm, const lantcfg::Node& peer) {
  if (!peer.Hostinfo) return "";
  // Prefers IPv4, used when this node has an IPv4 address, the peer has a single-address IPv4 and
  // announces a non-zero peerapi4 port. Otherwise it tries the IPv6 counterparts. Addresses on
  // both sides are unmapped before their family is tested. Only the first single address of each
  // family on the peer is considered.
  const auto [port4, port6] = AnnouncedPeerAPIPorts(*peer.Hostinfo);
  bool have4 = false, have6 = false;
  for (const auto& a : nm.SelfNode.Addresses) {
    have4 = have4 || a.addr().Unmap().Is4();
    have6 = have6 || a.addr().Unmap().Is6();
  }
  netip::Addr peer4, peer6;
  for (const auto& a : peer.Addresses) {
    if (!a.IsSingleIP()) continue;
    const netip::Addr u = a.addr().Unmap();
    if (u.Is4() && !peer4.IsValid()) peer4 = u;
    if (u.Is6() && !peer6.IsValid()) peer6 = u;
  }
  if (have4 && peer4.IsValid() && port4 != 0) return util::Sprintf("http://%s:%d", peer4.String(), port4);
  // IPv6 addresses are bracketed so the port separator stays unambiguous in the URL.
  if (have6 && peer6.IsValid() && port6 != 0) return util::Sprintf("http://[%s]:%d", peer6.String(), port6);
  return "";
}

std::optional<std::string> ExitNodeDNSProxyURL(const netmap::NetworkMap& nm, const lantcfg::StableNodeID& exit_node) {
  const lantcfg::Node* p = PeerByStableID(nm, exit_node);
  if (!p || !PeerCanProxyDNS(*p)) return std::nullopt;
  // Without a reachable peer API there is nowhere to send the queries.
  std::string base = PeerAPIBase(nm, *p);
  if (base.empty()) return std::nullopt;
  return base + "/dns-query";
}

std::optional<dns::Config> DNSConfigForNetmap(const netmap::NetworkMap* nm, const ipn::Prefs& prefs,
                                              bool key_expired, std::string_view /*os: no rule differs here*/,
                                              util::Logf logf) {
  if (!nm) return std::nullopt;
  // An expired key gives a default-constructed config, which differs from returning nothing for a
  // missing map.
  if (key_expired) return dns::Config{};

  dns::Config dcfg;
  dcfg.AcceptDNS = prefs.CorpDNS;
  bool self4 = false, self6 = false;
  for (const auto& a : nm->SelfNode.Addresses) {
    self4 = self4 || a.addr().Is4();
    self6 = self6 || a.addr().Is6();
  }
  // OnlyIPv6 is settled before any host record is made, because HostAddrs filters by it.
  dcfg.OnlyIPv6 = self6 && !self4;
  const bool want_aaaa = nm->HasCap(netmap::Capability("meshdns-aaaa"));

  // Nameless nodes, nodes without addresses, and names ToFQDN rejects get no record. A later node
  // with the same name overwrites the earlier record.
  auto set_host = [&](const std::string& name, const std::vector<netip::Prefix>& addrs) {
    if (name.empty() || addrs.empty()) return;
    auto fqdn = ToFQDN(name);
    if (!fqdn) return;
    dcfg.Hosts[*fqdn] = HostAddrs(addrs, dcfg.OnlyIPv6, want_aaaa);
  };
  set_host(nm->SelfNode.Name, nm->SelfNode.Addresses);
  for (const auto& p : nm->Peers) {
    if (p) set_host(p->Name, p->Addresses);
  }

  std::vector<std::string> extra_names;
  // Only untyped, A and AAAA records with a parseable address are taken; others are skipped
  // without a log. Addresses are appended, so two records for one name give both, even for a name
  // a node already has. extra_names keeps each name once, in first-seen order, for the route check
  // at the end.
  for (const auto& rec : nm->DNS.ExtraRecords) {
    if (!rec.Type.empty() && rec.Type != "A" && rec.Type != "AAAA") continue;
    auto ip = netip::Addr::Parse(rec.Value);
    if (!ip.ok()) continue;
    auto fqdn = ToFQDN(rec.Name);
    if (!fqdn) continue;
    dcfg.Hosts[*fqdn].push_back(*ip);
    if (std::find(extra_names.begin(), extra_names.end(), *fqdn) == extra_names.end()) {
      extra_names.push_back(*fqdn);
    }
  }

  // Without CorpDNS only the host table, AcceptDNS and OnlyIPv6 are returned: no search domains,
  // routes, default resolvers or unrouted marker.
  if (!prefs.CorpDNS) return dcfg;

  for (const auto& d : nm->DNS.Domains) {
    auto fqdn = ToFQDN(d);
    if (!fqdn) {
      logf("[unexpected] non-FQDN search domain %q", d);
      continue;
    }
    dcfg.SearchDomains.push_back(*fqdn);
  }

  // With proxied DNS the mesh suffix, the IPv6 reverse zone and the 64 in-addr.arpa zones for
  // 100.64.x through 100.127.x are routed, each with an empty resolver list.
  if (nm->DNS.Proxied) {
    const std::string suffix = nm->MeshDNSSuffix();
    if (!suffix.empty()) {
      if (auto fqdn = ToFQDN(suffix)) {
        dcfg.Routes[*fqdn] = {};
      } else {
        logf("[unexpected] non-FQDN DNS suffix %q", suffix);
      }
    }
    dcfg.Routes[std::string(kMeshReverseIPv6Zone)] = {};
    for (int octet = 64; octet <= 127; ++octet) dcfg.Routes[util::Sprintf("%d.100.in-addr.arpa.", octet)] = {};
  } else if (nm->SelfNode.ID != 0 || !nm->SelfNode.Key.IsZero()) {
    dcfg.MeshDNSHostsUnrouted = true;
  }

  // Routes are assigned, so a map route for the same suffix replaces anything set above, including
  // an empty mesh-suffix route.
  auto add_route = [&](const std::string& suffix, std::vector<dnstype::Resolver> resolvers) {
    auto fqdn = ToFQDN(suffix);
    if (!fqdn) {
      logf("[unexpected] non-FQDN route suffix %q", suffix);
      return;
    }
    dcfg.Routes[*fqdn] = std::move(resolvers);
  };

  // The exit node proxies DNS. Only flagged resolvers are kept, falling back to the exit node's
  // DoH URL. Routes with no resolvers stay empty. Routes whose resolvers are all unflagged are
  // dropped, and mixed routes keep only their flagged resolvers.
  if (auto doh = ExitNodeDNSProxyURL(*nm, prefs.ExitNodeID)) {
    dcfg.DefaultResolvers = UseWithExitNode(nm->DNS.Resolvers);
    if (dcfg.DefaultResolvers.empty()) {
      dnstype::Resolver r;
      r.Addr = *doh;
      dcfg.DefaultResolvers.push_back(std::move(r));
    }
    for (const auto& [suffix, resolvers] : nm->DNS.Routes) {
      if (resolvers.empty()) {
        add_route(suffix, {});
        continue;
      }
      auto kept = UseWithExitNode(resolvers);
      if (!kept.empty()) add_route(suffix, std::move(kept));
    }
  } else {
    // The exit node cannot proxy DNS (or there is none). All resolvers and routes are taken as
    // given. An empty default list is filled first from a WireGuard-only exit node's own
    // resolvers, then from the fallback resolvers when an exit node ID is set.
    dcfg.DefaultResolvers = nm->DNS.Resolvers;
    if (dcfg.DefaultResolvers.empty()) {
      const lantcfg::Node* exit = PeerByStableID(*nm, prefs.ExitNodeID);
      if (exit && exit->IsWireGuardOnly) dcfg.DefaultResolvers = exit->ExitNodeDNSResolvers;
    }
    for (const auto& [suffix, resolvers] : nm->DNS.Routes) add_route(suffix, resolvers);
    // Through an exit node that cannot proxy DNS the LAN's resolvers are
    // likely out of reach.
    if (dcfg.DefaultResolvers.empty() && !prefs.ExitNodeID.empty()) {
      dcfg.DefaultResolvers = nm->DNS.FallbackResolvers;
    }
  }

  // Extra records outside every routed domain are answered here.
  for (const auto& name : extra_names) {
    // Routes added earlier in this loop count as domains too, so an extra name under an earlier
    // extra name is treated as covered. Example: db.corp.example. is under corp.example. and gets
    // nothing, while db.elsewhere.example. gets its own empty route.
    bool covered = false;
    for (const auto& [domain, resolvers] : dcfg.Routes) {
      if (UnderDomain(name, domain)) {
        covered = true;
        break;
      }
    }
    if (!covered) dcfg.Routes[name] = {};
  }
  return dcfg;
}

bool ShouldUseOneCGNATRoute(util::Logf logf, opt::Bool control_switch, std::string_view os,
                            const std::function<util::Result<bool>()>& has_cgnat_interface) {
  // An explicit control value decides before the OS is considered.
  if (auto v = control_switch.Get()) {
    logf("[v1] shouldUseOneCGNATRoute: explicit=%v", *v);
    return *v;
  }
  if (os == "plan9") return true;
  if (os == "macOS" || os == "android") {
    // A missing query function is handled like a failed query, so these systems then answer false.
    util::Result<bool> has = has_cgnat_interface ? has_cgnat_interface()
                                                 : util::Result<bool>(util::Error::New("no interface query"));
    if (!has.ok()) {
      logf("shouldUseOneCGNATRoute: Could not determine if any interfaces use CGNAT: %v", has.error());
      return false;
    }
    logf("[v1] shouldUseOneCGNATRoute: %s automatic=%v", os, !*has);
    // True exactly when no interface uses the CGNAT range.
    return !*has;
  }
  return false;
}

bool FilterInputs::Equal(const FilterInputs& o) const {
  // The rules compare by content through SameMatches; everything else uses operator==. Prefix
  // vectors compare in order, which works because LocalNets and LogNets come out of IPSet sorted
  // and minimal.
  return HaveNetmap == o.HaveNetmap && Addrs == o.Addrs && SameMatches(FilterMatch, o.FilterMatch) &&
         LocalNets == o.LocalNets && LogNets == o.LogNets && ShieldsUp == o.ShieldsUp && SSHPolicy == o.SSHPolicy;
}

FilterInputs ComputeFilterInputs(const netmap::NetworkMap* nm, const ipn::Prefs* prefs,
                                 const InterfacesFunc& interfaces, util::Logf logf) {
  FilterInputs in;
  // Missing preferences mean shields up.
  in.ShieldsUp = !prefs || prefs->ShieldsUp;

  IPSet local, log;
  // Log ranges are CGNAT plus the mesh ULA range, minus the reserved CGNAT block. The hole is why
  // the IPv4 log ranges come out as many aligned prefixes.
  log.AddPrefix(lxaddr::CGNATRange());
  log.AddPrefix(lxaddr::MeshULARange());
  log.RemovePrefix(lxaddr::ReservedCGNATRange());

  in.HaveNetmap = nm != nullptr;
  if (nm) {
    in.Addrs = nm->SelfNode.Addresses;
    for (const auto& a : in.Addrs) local.AddPrefix(a);
    // PacketFilter is a std::any. Anything other than SharedMatches leaves FilterMatch null, which
    // BuildFilters treats as no rules.
    if (const auto* m = std::any_cast<filter::SharedMatches>(&nm->PacketFilter)) in.FilterMatch = *m;
    in.SSHPolicy = nm->SSHPolicy;
    for (const auto& [service, addrs] : nm->GetVIPServiceIPMap()) {
      for (const auto& a : addrs) local.AddAddr(a);
    }
  }

  if (prefs) {
    for (const auto& r : prefs->AdvertiseRoutes) {
      if (r.bits() != 0) {
        // A subnet route: its traffic is this node's to accept and worth
        // logging.
        local.AddPrefix(r);
        log.AddPrefix(r);
        continue;
      }
      // A default route offered to the mesh reaches the internet, not the
      // LANs around this machine (those must be advertised on their own);
      // the machine's own addresses stay reachable.
      auto list = ListInterfaces(interfaces);
      if (!list.ok()) {
        logf("getting local interface routes: %v", list.error());
        continue;
      }
      IPSet s;
      s.AddPrefix(r);
      std::vector<netip::Addr> host_ips;
      for (const auto& iface : *list) {
        for (const auto& p0 : iface.Prefixes) {
          const netip::Prefix p = UnmapPrefix(p0);
          if (!p.IsValid() || p.IsSingleIP() || lxaddr::IsMeshIP(p.addr())) continue;
          s.RemovePrefix(p);
          if (p.addr().BitLen() == r.addr().Unmap().BitLen()) host_ips.push_back(p.addr());
        }
      }
      for (const auto& a : host_ips) s.AddAddr(a);
      static const char* const kNeverThroughExit[] = {
          "192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "169.254.0.0/16", "224.0.0.0/4",
          "100.64.0.0/10",  "fe80::/10",     "ff00::/8",   "fd7a:115c:a1e0::/48"};
      for (const char* text : kNeverThroughExit) s.RemovePrefix(*netip::Prefix::Parse(text));
      local.AddSet(s);
    }
    if (prefs->AppConnector.Advertise) {
      local.AddAddr(*netip::Addr::Parse("0.0.0.0"));
      local.AddAddr(*netip::Addr::Parse("::"));
    }
  }

  in.LocalNets = local.Prefixes();
  in.LogNets = log.Prefixes();
  return in;
}

Filters BuildFilters(const FilterInputs& in, const filter::Filter* prev, const filter::Filter* prev_jailed,
                     filter::CapTestFunc src_has_cap, const FilterHooks& hooks, util::Logf logf) {
  Filters out;
  if (!in.HaveNetmap) {
    logf("[v1] netmap packet filter: (not ready yet)");
    // Without a map, one filter with no rules and no local ranges serves both slots. Both share a
    // single object.
    out.Normal = filter::Filter::New({}, nullptr, {}, in.LogNets, nullptr, logf);
    out.Jailed = out.Normal;
    return out;
  }
  if (in.ShieldsUp) {
    logf("[v1] netmap packet filter: (shields up)");
    // prev carries the previous filter's connection state into the shields-up filter.
    out.Normal = filter::Filter::NewShieldsUpFilter(in.LocalNets, in.LogNets, prev, logf);
  } else {
    std::vector<filter::Match> matches;
    if (in.FilterMatch) matches = *in.FilterMatch;
    logf("[v1] netmap packet filter: %v filters", matches.size());
    out.Normal = filter::Filter::New(std::move(matches), std::move(src_has_cap), in.LocalNets, in.LogNets, prev, logf);
    // Hooks are attached only to a rule-based filter, never to a shields-up one.
    out.Normal->IngressAllowHooks = hooks.IngressAllowHooks;
    out.Normal->LinkLocalAllowHooks = hooks.LinkLocalAllowHooks;
  }
  // A jailed peer gets what shields up gives everyone.
  out.Jailed = filter::Filter::NewShieldsUpFilter(in.LocalNets, in.LogNets, prev_jailed, logf);
  return out;
}

bool SrcIPHasCapForFilter(const netmap::NetworkMap* nm, const netip::Addr& src, std::string_view cap) {
  if (cap.empty() || !nm) return false;
  const netip::Addr want = src.Unmap();
  auto owns = [&](const lantcfg::Node& n) {
    for (const auto& a : n.Addresses) {
      if (a.IsSingleIP() && a.addr().Unmap() == want) return true;
    }
    return false;
  };
  // Checks the self node first, then peers in order, and the first owner wins. Only single-address
  // prefixes count as owning an address.
  const lantcfg::Node* owner = owns(nm->SelfNode) ? &nm->SelfNode : nullptr;
  for (size_t i = 0; !owner && i < nm->Peers.size(); ++i) {
    if (nm->Peers[i] && owns(*nm->Peers[i])) owner = nm->Peers[i].get();
  }
  // An unknown source, or an owner limited to the peer API, never has a capability.
  if (!owner || owner->UnsignedPeerAPIOnly) return false;
  return owner->CapMap.contains(std::string(cap));
}

}  // namespace ipnlocal
