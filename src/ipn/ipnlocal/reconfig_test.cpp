/*
 * Checks reconfig by building small network maps from Map(), changing them per case, calling one
 * function, and comparing its results and any captured log lines. P and A parse literals, Strings
 * and Addrs flatten results into strings for readable comparisons, and Interfaces and ExitPeer
 * supply a fixed host and exit peer. Table-driven cases cover the exit-node DNS rules, exit-node
 * routing and the CGNAT route choice. The filter tests probe the computed ranges with single
 * addresses and judge built filters by their packet verdicts.
 */
#include "ipn/ipnlocal/reconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "types/netmap/capability.h"
#include "wgengine/filter/filtertype/filtertype.h"

namespace ipnlocal {
namespace {

namespace netip = util::netip;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// value() is used directly because every literal passed in is a valid prefix or address.
netip::Prefix P(const std::string& s) { return netip::Prefix::Parse(s).value(); }
netip::Addr A(const std::string& s) { return netip::Addr::Parse(s).value(); }

std::vector<std::string> Strings(const std::vector<netip::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}
std::vector<std::string> Strings(const std::vector<netip::Addr>& as) {
  std::vector<std::string> out;
  for (const auto& a : as) out.push_back(a.String());
  return out;
}
std::vector<std::string> Addrs(const std::vector<dnstype::Resolver>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.Addr);
  return out;
}

// Each node gets the stable ID "stable-<id>" and a freshly generated node key per call.
lantcfg::Node Node(int64_t id, std::string name, std::vector<std::string> addrs) {
  lantcfg::Node n;
  n.ID = id;
  n.StableID = "stable-" + std::to_string(id);
  n.Name = std::move(name);
  n.Key = key::NewNode().Public();
  for (const auto& a : addrs) n.Addresses.push_back(P(a));
  return n;
}

// Peers are stored as shared const nodes, so cases add them through this wrapper.
netmap::NodeView View(lantcfg::Node n) { return std::make_shared<const lantcfg::Node>(std::move(n)); }

// A map with a dual-stack self node and three peers: dual-stack, IPv6 only,
// and one without a name.
netmap::NetworkMap Map() {
  netmap::NetworkMap nm;
  // The map's node key is set to the self node's key below, so the self node and map agree.
  nm.SelfNode = Node(1, "self.mesh.example.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  nm.NodeKey = nm.SelfNode.Key;
  // The name of peer three lacks its final dot, so the DNS tests also exercise ToFQDN adding it.
  // Peer four has no name and so never gets a host record.
  nm.Peers = {View(Node(2, "two.mesh.example.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"})),
              View(Node(3, "three.mesh.example", {"fd7a:115c:a1e0::3/128"})),
              View(Node(4, "", {"100.64.0.4/32"}))};
  return nm;
}

struct Log {
  std::vector<std::string> lines;
  // The returned function captures this, so a Log must outlive every call that logs through it.
  util::Logf logf() {
    return util::Logf([this](std::string_view l) { lines.emplace_back(l); });
  }
};

dnstype::Resolver R(std::string addr, bool with_exit = false) {
  dnstype::Resolver r;
  r.Addr = std::move(addr);
  r.UseWithExitNode = with_exit;
  return r;
}

// --- WireGuard configuration -------------------------------------------

TEST(Reconfig, WGConfigUsesOnlyTheKeyOfTheMap) {
  // Only the "matching" case has a persisted key whose public key is the map's node key. The other
  // two must yield the zero key, and every case copies the self node's addresses.
  const key::NodePrivate mine = key::NewNode(), other = key::NewNode();
  netmap::NetworkMap nm = Map();
  nm.NodeKey = mine.Public();
  struct Case {
    const char* name;
    std::optional<key::NodePrivate> persisted;
    bool want_key;
  } cases[] = {{"matching", mine, true}, {"mismatched", other, false}, {"no identity", std::nullopt, false}};
  for (const auto& c : cases) {
    ipn::Prefs prefs;
    if (c.persisted) {
      prefs.Config.emplace();
      prefs.Config->PrivateNodeKey = *c.persisted;
    }
    wgcfg::Config cfg = WGConfig(nm, prefs);
    EXPECT_EQ(cfg.PrivateKey.Equal(mine), c.want_key) << c.name;
    EXPECT_EQ(cfg.PrivateKey.IsZero(), !c.want_key) << c.name;
    EXPECT_EQ(cfg.Addresses, nm.SelfNode.Addresses) << c.name;
  }
}

// --- DNS configuration --------------------------------------------------

TEST(Reconfig, DNSWithoutMapOrWithExpiredKey) {
  ipn::Prefs prefs;
  prefs.CorpDNS = true;
  // A missing map gives no config at all. An expired key gives a config that is all defaults.
  EXPECT_FALSE(DNSConfigForNetmap(nullptr, prefs, false, "windows", {}).has_value());
  netmap::NetworkMap nm = Map();
  auto cfg = DNSConfigForNetmap(&nm, prefs, true, "windows", {});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->IsZero());
}

TEST(Reconfig, DNSHostRecordsByAddressFamily) {
  struct Case {
    const char* name;
    std::vector<std::string> self_addrs;
    bool aaaa;
    bool only6;
    // Dual stack hides the IPv6 addresses of dual-stack nodes, but peer three keeps its IPv6
    // address because it has no IPv4. The meshdns-aaaa capability keeps both families. An
    // IPv6-only self node gets only IPv6 addresses, even for dual-stack peers.
    std::vector<std::string> self, two, three;
  } cases[] = {
      {"dual stack", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}, false, false,
       {"100.64.0.1"}, {"100.64.0.2"}, {"fd7a:115c:a1e0::3"}},
      {"meshdns-aaaa", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"}, true, false,
       {"100.64.0.1", "fd7a:115c:a1e0::1"}, {"100.64.0.2", "fd7a:115c:a1e0::2"}, {"fd7a:115c:a1e0::3"}},
      {"IPv6 only", {"fd7a:115c:a1e0::1/128"}, false, true,
       {"fd7a:115c:a1e0::1"}, {"fd7a:115c:a1e0::2"}, {"fd7a:115c:a1e0::3"}},
  };
  for (const auto& c : cases) {
    netmap::NetworkMap nm = Map();
    nm.SelfNode.Addresses.clear();
    for (const auto& a : c.self_addrs) nm.SelfNode.Addresses.push_back(P(a));
    if (c.aaaa) nm.AllCaps.insert(netmap::Capability("meshdns-aaaa"));
    auto cfg = DNSConfigForNetmap(&nm, ipn::Prefs{}, false, "windows", {});
    ASSERT_TRUE(cfg.has_value()) << c.name;
    EXPECT_EQ(cfg->OnlyIPv6, c.only6) << c.name;
    // The nameless peer has no record; a name without its final dot gets it.
    ASSERT_EQ(cfg->Hosts.size(), 3u) << c.name;
    EXPECT_EQ(Strings(cfg->Hosts.at("self.mesh.example.")), c.self) << c.name;
    EXPECT_EQ(Strings(cfg->Hosts.at("two.mesh.example.")), c.two) << c.name;
    EXPECT_EQ(Strings(cfg->Hosts.at("three.mesh.example.")), c.three) << c.name;
  }
}

TEST(Reconfig, DNSWithoutCorpDNSKeepsOnlyHosts) {
  netmap::NetworkMap nm = Map();
  nm.DNS.Proxied = true;
  nm.DNS.Domains = {"mesh.example"};
  nm.DNS.Resolvers = {R("9.9.9.9")};
  nm.DNS.Routes["corp.example"] = {R("10.0.0.53")};
  // Extra records are given as name, type and value, in that order.
  nm.DNS.ExtraRecords = {{"db.elsewhere.example", "", "10.1.1.1"}};
  ipn::Prefs prefs;
  prefs.CorpDNS = false;
  auto cfg = DNSConfigForNetmap(&nm, prefs, false, "windows", {});
  ASSERT_TRUE(cfg.has_value());
  EXPECT_FALSE(cfg->AcceptDNS);
  // Four host records: self, two, three and the extra record. Everything beyond hosts stays empty
  // despite proxying, and MeshDNSHostsUnrouted stays false because the function returns before
  // reaching it.
  EXPECT_EQ(cfg->Hosts.size(), 4u);
  EXPECT_EQ(Strings(cfg->Hosts.at("db.elsewhere.example.")), std::vector<std::string>{"10.1.1.1"});
  EXPECT_THAT(cfg->SearchDomains, IsEmpty());
  EXPECT_THAT(cfg->Routes, IsEmpty());
  EXPECT_THAT(cfg->DefaultResolvers, IsEmpty());
  EXPECT_FALSE(cfg->MeshDNSHostsUnrouted);
}

TEST(Reconfig, DNSProxiedRoutesAndExtraRecords) {
  netmap::NetworkMap nm = Map();
  nm.DNS.Proxied = true;
  nm.DNS.Domains = {"mesh.example", "bad..example"};
  nm.DNS.Resolvers = {R("9.9.9.9")};
  nm.DNS.Routes["corp.example"] = {R("10.0.0.53")};
  nm.DNS.Routes["bad..route"] = {R("10.0.0.54")};
  // db.corp.example falls under the routed corp.example and box.mesh.example under the mesh
  // suffix, so neither gets its own route. db.elsewhere.example gets one empty route despite two
  // records, and collects both addresses in record order. The TXT record and the unparseable value
  // are dropped without a log.
  nm.DNS.ExtraRecords = {
      {"db.corp.example", "A", "10.1.1.1"},      // under a routed domain
      {"box.mesh.example", "", "100.64.9.9"},    // under the mesh suffix
      {"db.elsewhere.example", "", "10.1.1.2"},  // outside every route
      {"db.elsewhere.example", "AAAA", "fd00::2"},
      {"txt.elsewhere.example", "TXT", "10.1.1.3"},  // not an address record
      {"junk.elsewhere.example", "A", "not-an-ip"},
  };
  ipn::Prefs prefs;
  prefs.CorpDNS = true;
  Log log;
  auto cfg = DNSConfigForNetmap(&nm, prefs, false, "windows", log.logf());
  ASSERT_TRUE(cfg.has_value());
  EXPECT_TRUE(cfg->AcceptDNS);
  EXPECT_THAT(cfg->SearchDomains, ElementsAre("mesh.example."));
  EXPECT_THAT(Addrs(cfg->DefaultResolvers), ElementsAre("9.9.9.9"));
  EXPECT_FALSE(cfg->MeshDNSHostsUnrouted);

  // The expected routes are four named ones plus the 64 reverse zones added in the loop below.
  std::map<std::string, std::vector<std::string>> want = {
      {"mesh.example.", {}},
      {"0.e.1.a.c.5.1.1.a.7.d.f.ip6.arpa.", {}},
      {"corp.example.", {"10.0.0.53"}},
      {"db.elsewhere.example.", {}},
  };
  for (int octet = 64; octet <= 127; ++octet) want[std::to_string(octet) + ".100.in-addr.arpa."] = {};
  std::map<std::string, std::vector<std::string>> got;
  for (const auto& [d, rs] : cfg->Routes) got[d] = Addrs(rs);
  EXPECT_EQ(got, want);

  EXPECT_EQ(Strings(cfg->Hosts.at("db.elsewhere.example.")), (std::vector<std::string>{"10.1.1.2", "fd00::2"}));
  EXPECT_FALSE(cfg->Hosts.contains("txt.elsewhere.example."));
  EXPECT_FALSE(cfg->Hosts.contains("junk.elsewhere.example."));
  // Only the two names with an empty label produce log lines. The search-domain line and the route
  // line come from different loops.
  EXPECT_THAT(log.lines, UnorderedElementsAre("[unexpected] non-FQDN search domain \"bad..example\"",
                                              "[unexpected] non-FQDN route suffix \"bad..route\""));
}

TEST(Reconfig, DNSUnproxiedMarksHostsUnrouted) {
  netmap::NetworkMap nm = Map();
  ipn::Prefs prefs;
  prefs.CorpDNS = true;
  auto cfg = DNSConfigForNetmap(&nm, prefs, false, "windows", {});
  ASSERT_TRUE(cfg.has_value());
  // The self node has ID 1, so mesh hosts are marked unrouted. The map has no DNS routes and is
  // not proxied, so Routes stays empty.
  EXPECT_TRUE(cfg->MeshDNSHostsUnrouted);
  EXPECT_THAT(cfg->Routes, IsEmpty());
}

// An exit-node peer with the given DNS abilities.
lantcfg::Node ExitPeer(int cap, bool peerapi, bool wg_only = false) {
  // The stable ID is overridden to "exit" to match prefs.ExitNodeID. Cap values 30 and 20 sit on
  // either side of the version threshold. peerapi adds the Hostinfo with peerapi4 and peerapi6
  // ports, which PeerAPIBase needs.
  lantcfg::Node n = Node(7, "exit.mesh.example.", {"100.64.0.7/32", "fd7a:115c:a1e0::7/128"});
  n.StableID = "exit";
  n.Cap = cap;
  n.IsWireGuardOnly = wg_only;
  n.ExitNodeDNSResolvers = {R("192.0.2.53")};
  if (peerapi) {
    n.Hostinfo.emplace();
    n.Hostinfo->Services = {{"peerapi4", 41641, ""}, {"peerapi6", 41642, ""}};
  }
  return n;
}

TEST(Reconfig, DNSThroughExitNode) {
  struct Case {
    const char* name;
    lantcfg::Node exit;
    std::vector<dnstype::Resolver> resolvers;
    std::vector<std::string> want_default;
    std::map<std::string, std::vector<std::string>> want_routes;
  } cases[] = {
      {"proxy, no marked resolver", ExitPeer(30, true), {R("9.9.9.9")},
       {"http://100.64.0.7:41641/dns-query"},
       {{"empty.example.", {}}, {"mixed.example.", {"10.0.0.2"}}}},
      {"proxy, marked resolver", ExitPeer(30, true), {R("9.9.9.9"), R("1.1.1.1", true)},
       {"1.1.1.1"},
       {{"empty.example.", {}}, {"mixed.example.", {"10.0.0.2"}}}},
      {"old peer without proxy", ExitPeer(20, true), {},
       {"203.0.113.53"},
       {{"empty.example.", {}}, {"mixed.example.", {"10.0.0.1", "10.0.0.2"}}, {"plain.example.", {"10.0.0.3"}}}},
      {"proxy without reachable peer API", ExitPeer(30, false), {},
       {"203.0.113.53"},
       {{"empty.example.", {}}, {"mixed.example.", {"10.0.0.1", "10.0.0.2"}}, {"plain.example.", {"10.0.0.3"}}}},
      {"WireGuard-only exit", ExitPeer(0, false, true), {},
       {"192.0.2.53"},
       {{"empty.example.", {}}, {"mixed.example.", {"10.0.0.1", "10.0.0.2"}}, {"plain.example.", {"10.0.0.3"}}}},
  };
  for (const auto& c : cases) {
    netmap::NetworkMap nm = Map();
    nm.Peers.push_back(View(c.exit));
    nm.DNS.Resolvers = c.resolvers;
    nm.DNS.FallbackResolvers = {R("203.0.113.53")};
    nm.DNS.Routes["empty.example"] = {};
    nm.DNS.Routes["mixed.example"] = {R("10.0.0.1"), R("10.0.0.2", true)};
    nm.DNS.Routes["plain.example"] = {R("10.0.0.3")};
    ipn::Prefs prefs;
    prefs.CorpDNS = true;
    prefs.ExitNodeID = "exit";
    auto cfg = DNSConfigForNetmap(&nm, prefs, false, "windows", {});
    ASSERT_TRUE(cfg.has_value()) << c.name;
    EXPECT_EQ(Addrs(cfg->DefaultResolvers), c.want_default) << c.name;
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& [d, rs] : cfg->Routes) got[d] = Addrs(rs);
    EXPECT_EQ(got, c.want_routes) << c.name;
  }
}

TEST(Reconfig, PeerAPIBaseFollowsOwnFamilies) {
  netmap::NetworkMap nm = Map();
  lantcfg::Node exit = ExitPeer(30, true);
  // A dual-stack self node picks the IPv4 address and peerapi4 port. An IPv6-only self node gets
  // the bracketed IPv6 address with peerapi6. With peerapi6 withdrawn nothing remains, even though
  // peerapi4 is still announced.
  EXPECT_EQ(PeerAPIBase(nm, exit), "http://100.64.0.7:41641");
  nm.SelfNode.Addresses = {P("fd7a:115c:a1e0::1/128")};
  EXPECT_EQ(PeerAPIBase(nm, exit), "http://[fd7a:115c:a1e0::7]:41642");
  exit.Hostinfo->Services = {{"peerapi4", 41641, ""}};
  EXPECT_EQ(PeerAPIBase(nm, exit), "");
}

// --- Router configuration -----------------------------------------------

std::vector<HostInterface> Interfaces() {
  HostInterface lo{"lo", true, {}, {P("127.0.0.1/8"), P("::1/128")}};
  HostInterface vm{"vEthernet", false, {0x00, 0x15, 0x5d, 0x01, 0x02, 0x03}, {P("172.20.16.1/20")}};
  HostInterface eth{"eth0", false, {0x52, 0x54, 0x00, 0x01, 0x02, 0x03},
                    {P("192.168.1.10/24"), P("2001:db8:1::10/64"), P("198.51.100.7/32")}};
  HostInterface mesh{"mesh", false, {}, {P("100.64.0.1/10")}};
  return {lo, vm, eth, mesh};
}

TEST(Reconfig, RouterConfigFields) {
  netmap::NetworkMap nm = Map();
  nm.AllCaps.insert(netmap::Capability("disable-linux-cgnat-drop-rule"));
  nm.AllCaps.insert(netmap::Capability("linux-netfilter?v=nftables"));
  nm.AllCaps.insert(netmap::Capability("service-host"));
  nm.SelfNode.CapMap[netmap::Capability("service-host")] = {
      {R"({"svc:web":["100.100.5.5","fd7a:115c:a1e0:ab12::5"]})"}};
  wgcfg::Config wg;
  wg.Addresses = {P("::ffff:100.64.0.1/128"), P("fd7a:115c:a1e0::1/128")};
  ipn::Prefs prefs;
  prefs.AdvertiseRoutes = {P("::ffff:10.1.0.0/112")};
  prefs.NoSNAT = true;
  prefs.NetfilterMode = 2;
  Log log;
  // interfaces is unset and never asked, since no exit node is selected.
  router::Config rc = RouterConfig(wg, prefs, nm, {P("100.64.0.9/32"), P("100.64.0.2/32")}, {}, log.logf());
  EXPECT_THAT(Strings(rc.LocalAddrs), ElementsAre("100.64.0.1/32", "fd7a:115c:a1e0::1/128"));
  EXPECT_THAT(Strings(rc.SubnetRoutes), ElementsAre("10.1.0.0/16"));
  // The sorted OS routes come first (.2 before .9), then the two service addresses, then the VIP
  // service addresses taken from the service-host capability.
  EXPECT_THAT(Strings(rc.Routes), ElementsAre("100.64.0.2/32", "100.64.0.9/32", "100.100.100.100/32",
                                              "fd7a:115c:a1e0::53/128", "100.100.5.5/32",
                                              "fd7a:115c:a1e0:ab12::5/128"));
  EXPECT_THAT(rc.LocalRoutes, IsEmpty());
  EXPECT_EQ(rc.NewMTU, 0);
  EXPECT_FALSE(rc.SNATSubnetRoutes);
  EXPECT_EQ(rc.NetfilterMode, 2);
  EXPECT_EQ(rc.NetfilterKind, "nftables");
  EXPECT_TRUE(rc.RemoveCGNATDropRule);
  EXPECT_THAT(log.lines, IsEmpty());

  // A preference wins over the forced kind, and says so; an IPv4-only node
  // gets no IPv6 service routes.
  prefs.NetfilterKind = "iptables";
  wg.Addresses = {P("100.64.0.1/32")};
  rc = RouterConfig(wg, prefs, nm, {}, {}, log.logf());
  EXPECT_EQ(rc.NetfilterKind, "iptables");
  EXPECT_THAT(log.lines, ElementsAre("nodeattr netfilter preference nftables overridden by c2n pref iptables"));
  EXPECT_THAT(Strings(rc.Routes), ElementsAre("100.100.100.100/32", "100.100.5.5/32"));
}

TEST(Reconfig, RouterConfigStatefulFilteringOnlyWhenExplicitlyNotOff) {
  struct Case {
    ipn::PrefsBool no_stateful;
    bool want;
  } cases[] = {{ipn::PrefsBool(), false}, {ipn::PrefsBool(opt::Bool(true)), false},
               {ipn::PrefsBool(opt::Bool(false)), true}};
  for (const auto& c : cases) {
    ipn::Prefs prefs;
    prefs.NoStatefulFiltering = c.no_stateful;
    EXPECT_EQ(RouterConfig({}, prefs, Map(), {}, {}, {}).StatefulFiltering, c.want) << c.no_stateful.String();
  }
}

TEST(Reconfig, RouterConfigWithExitNode) {
  netmap::NetworkMap nm = Map();
  wgcfg::Config wg;
  wg.Addresses = {P("100.64.0.1/32")};
  const std::vector<netip::Prefix> os_routes = {P("100.64.0.2/32"), P("::/0")};
  struct Case {
    const char* name;
    bool by_ip;
    bool allow_lan;
    std::vector<std::string> routes, local;
  } cases[] = {
      {"no LAN access", false, false,
       {"100.64.0.2/32", "::/0", "0.0.0.0/0", "192.168.1.0/24", "2001:db8:1::/64", "100.100.100.100/32"},
       {"127.0.0.0/8", "172.20.16.0/20"}},
      {"by address, LAN access", true, true,
       {"100.64.0.2/32", "::/0", "0.0.0.0/0", "100.100.100.100/32"},
       {"127.0.0.0/8", "172.20.16.0/20", "192.168.1.0/24", "2001:db8:1::/64"}},
  };
  for (const auto& c : cases) {
    ipn::Prefs prefs;
    if (c.by_ip) {
      // Selecting by address works the same as selecting by stable ID.
      prefs.ExitNodeIP = A("100.64.0.7");
    } else {
      prefs.ExitNodeID = "exit";
    }
    prefs.ExitNodeAllowLANAccess = c.allow_lan;
    Log log;
    router::Config rc = RouterConfig(wg, prefs, nm, os_routes, Interfaces, log.logf());
    EXPECT_EQ(Strings(rc.Routes), c.routes) << c.name;
    EXPECT_EQ(Strings(rc.LocalRoutes), c.local) << c.name;
    ASSERT_EQ(log.lines.size(), 1u) << c.name;
    EXPECT_TRUE(log.lines[0].starts_with("allowing exit node access to local IPs: [127.0.0.0/8 ")) << log.lines[0];
  }

  // Without the interface list the exit routes still go in.
  ipn::Prefs prefs;
  prefs.ExitNodeID = "exit";
  Log log;
  // When listing fails, both default routes still go in, LocalRoutes stays empty, and the error is
  // logged before the "[]" line.
  InterfacesFunc broken = [] { return util::Result<std::vector<HostInterface>>(util::Error::New("no access")); };
  router::Config rc = RouterConfig(wg, prefs, nm, {}, broken, log.logf());
  EXPECT_THAT(Strings(rc.Routes), ElementsAre("0.0.0.0/0", "::/0", "100.100.100.100/32"));
  EXPECT_THAT(log.lines, ElementsAre("failed to discover interface ips: no access",
                                     "allowing exit node access to local IPs: []"));
}

// --- One CGNAT route ----------------------------------------------------

TEST(Reconfig, ShouldUseOneCGNATRoute) {
  auto has = [](bool v) { return [v] { return util::Result<bool>(v); }; };
  auto fails = [] { return util::Result<bool>(util::Error::New("boom")); };
  struct Case {
    opt::Bool sw;
    const char* os;
    std::function<util::Result<bool>()> has_cgnat;
    bool want;
  } cases[] = {
      {opt::Bool(true), "windows", {}, true},    {opt::Bool(false), "plan9", {}, false},
      {opt::Bool(), "windows", has(false), false}, {opt::Bool(), "plan9", {}, true},
      {opt::Bool(), "macOS", has(false), true},  {opt::Bool(), "android", has(true), false},
      {opt::Bool(), "macOS", fails, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShouldUseOneCGNATRoute({}, c.sw, c.os, c.has_cgnat), c.want) << c.os << " " << c.sw.String();
  }
}

// --- Packet filter ------------------------------------------------------

filter::SharedMatches Compile(const std::vector<lantcfg::FilterRule>& rules) {
  // A compile error fails the test but still returns the matches built so far.
  auto [matches, err] = filter::MatchesFromFilterRules(rules);
  EXPECT_FALSE(err) << err.Message();
  return std::make_shared<const std::vector<filter::Match>>(std::move(matches));
}

// One source and one destination whose port range is the single given port.
lantcfg::FilterRule Rule(std::string src, std::string dst, uint16_t port) {
  lantcfg::FilterRule r;
  r.SrcIPs = {std::move(src)};
  lantcfg::NetPortRange d;
  d.IP = std::move(dst);
  d.Ports = {port, port};
  r.DstPorts = {d};
  return r;
}

bool Covers(const std::vector<netip::Prefix>& set, const std::string& addr) {
  return filtertype::PrefixSet(set).Contains(A(addr));
}

TEST(Reconfig, FilterInputsRanges) {
  // No map and no preferences: shields up, and the mesh ranges as log ranges
  // without the reserved block.
  FilterInputs none = ComputeFilterInputs(nullptr, nullptr, {}, {});
  EXPECT_FALSE(none.HaveNetmap);
  EXPECT_TRUE(none.ShieldsUp);
  EXPECT_THAT(none.LocalNets, IsEmpty());
  EXPECT_THAT(Strings(none.LogNets),
              ElementsAre("100.64.0.0/11", "100.96.0.0/12", "100.112.0.0/15", "100.114.0.0/16", "100.115.0.0/18",
                          "100.115.64.0/20", "100.115.80.0/21", "100.115.88.0/22", "100.115.94.0/23",
                          "100.115.96.0/19", "100.115.128.0/17", "100.116.0.0/14", "100.120.0.0/13",
                          "fd7a:115c:a1e0::/48"));

  netmap::NetworkMap nm = Map();
  ipn::Prefs prefs;
  prefs.AdvertiseRoutes = {P("10.1.0.0/16"), P("0.0.0.0/0"), P("::/0")};
  prefs.AppConnector.Advertise = true;
  // eth0 has a private LAN, a public /24 and an IPv6 /64. These let the probes tell cut-out
  // networks, re-added host addresses and the fixed exclusions apart.
  HostInterface eth{"eth0", false, {}, {P("192.168.1.10/24"), P("203.0.113.7/24"), P("2001:db8:1::10/64")}};
  int asked = 0;
  InterfacesFunc ifaces = [&] {
    ++asked;
    return util::Result<std::vector<HostInterface>>(std::vector<HostInterface>{eth});
  };
  FilterInputs in = ComputeFilterInputs(&nm, &prefs, ifaces, {});
  // The subnet route does not list interfaces; each of the two default routes does.
  EXPECT_EQ(asked, 2);  // once per default route
  EXPECT_TRUE(in.HaveNetmap);
  EXPECT_FALSE(in.ShieldsUp);
  EXPECT_EQ(in.Addrs, nm.SelfNode.Addresses);
  struct Probe {
    const char* addr;
    bool local, log;
  } probes[] = {
      {"100.64.0.1", true, true},   {"fd7a:115c:a1e0::1", true, true},  // own addresses
      {"10.1.2.3", true, true},                                          // advertised subnet
      {"8.8.8.8", true, false},     {"2606:4700::1", true, false},       // the internet through this node
      {"203.0.113.7", true, false},                                      // the host's own public address
      {"203.0.113.8", false, false},                                     // its LAN
      {"192.168.1.10", false, false}, {"172.16.0.1", false, false},      // private ranges
      {"2001:db8:1::20", false, false}, {"fe80::1", false, false},
      {"100.64.0.2", false, true},                                       // a peer
      {"0.0.0.0", true, false},     {"::", true, false},                 // app connector
  };
  for (const auto& p : probes) {
    EXPECT_EQ(Covers(in.LocalNets, p.addr), p.local) << p.addr;
    EXPECT_EQ(Covers(in.LogNets, p.addr), p.log) << p.addr;
  }

  Log log;
  InterfacesFunc broken = [] { return util::Result<std::vector<HostInterface>>(util::Error::New("no access")); };
  prefs.AdvertiseRoutes = {P("0.0.0.0/0")};
  prefs.AppConnector.Advertise = false;
  in = ComputeFilterInputs(&nm, &prefs, broken, log.logf());
  EXPECT_FALSE(Covers(in.LocalNets, "8.8.8.8"));
  EXPECT_THAT(log.lines, ElementsAre("getting local interface routes: no access"));
}

TEST(Reconfig, FilterInputsCompareDeeply) {
  netmap::NetworkMap nm = Map();
  ipn::Prefs prefs;
  nm.PacketFilter = Compile({Rule("100.64.0.2", "*", 22)});
  const FilterInputs a = ComputeFilterInputs(&nm, &prefs, {}, {});
  nm.PacketFilter = Compile({Rule("100.64.0.2", "*", 22)});  // equal rules, new object
  const FilterInputs b = ComputeFilterInputs(&nm, &prefs, {}, {});
  // The two compilations are distinct objects with equal content, so Equal must compare the rules
  // deeply.
  ASSERT_NE(a.FilterMatch, b.FilterMatch);
  EXPECT_TRUE(a.Equal(b));

  // A changed port, shields up, an SSH policy and a missing map each make the inputs differ.
  // Resetting the SSH policy restores equality.
  nm.PacketFilter = Compile({Rule("100.64.0.2", "*", 23)});
  EXPECT_FALSE(a.Equal(ComputeFilterInputs(&nm, &prefs, {}, {})));
  nm.PacketFilter = Compile({Rule("100.64.0.2", "*", 22)});
  prefs.ShieldsUp = true;
  EXPECT_FALSE(a.Equal(ComputeFilterInputs(&nm, &prefs, {}, {})));
  prefs.ShieldsUp = false;
  nm.SSHPolicy = lantcfg::RawMessage{"{}"};
  EXPECT_FALSE(a.Equal(ComputeFilterInputs(&nm, &prefs, {}, {})));
  nm.SSHPolicy.reset();
  EXPECT_TRUE(a.Equal(ComputeFilterInputs(&nm, &prefs, {}, {})));
  EXPECT_FALSE(a.Equal(ComputeFilterInputs(nullptr, &prefs, {}, {})));
}

TEST(Reconfig, BuildFiltersAndCapabilityTest) {
  const std::string cap = netmap::Capability("can-ssh");
  netmap::NetworkMap nm = Map();
  // holder and limited both have the capability, but limited is restricted to the peer API, so the
  // capability test refuses it.
  lantcfg::Node holder = Node(5, "holder.", {"100.64.0.5/32"});
  holder.CapMap[cap] = {};
  lantcfg::Node limited = Node(6, "limited.", {"100.64.0.6/32"});
  limited.CapMap[cap] = {};
  limited.UnsignedPeerAPIOnly = true;
  nm.Peers.push_back(View(holder));
  nm.Peers.push_back(View(limited));
  // Port 80 is open to peer two. Port 22 is open to any source holding the capability, through the
  // "cap:" source.
  nm.PacketFilter = Compile({Rule("100.64.0.2", "*", 80), Rule("cap:" + cap, "*", 22)});

  EXPECT_TRUE(SrcIPHasCapForFilter(&nm, A("100.64.0.5"), cap));
  EXPECT_TRUE(SrcIPHasCapForFilter(&nm, A("::ffff:100.64.0.5"), cap));
  EXPECT_FALSE(SrcIPHasCapForFilter(&nm, A("100.64.0.6"), cap));  // peer API only
  EXPECT_FALSE(SrcIPHasCapForFilter(&nm, A("100.64.0.2"), cap));  // lacks it
  EXPECT_FALSE(SrcIPHasCapForFilter(&nm, A("100.64.0.99"), cap));  // nobody's
  EXPECT_FALSE(SrcIPHasCapForFilter(&nm, A("100.64.0.5"), ""));
  EXPECT_FALSE(SrcIPHasCapForFilter(nullptr, A("100.64.0.5"), cap));

  ipn::Prefs prefs;
  auto cap_test = [&nm](const netip::Addr& src, std::string_view c) { return SrcIPHasCapForFilter(&nm, src, c); };
  Log log;
  Filters f = BuildFilters(ComputeFilterInputs(&nm, &prefs, {}, {}), nullptr, nullptr, cap_test, {}, log.logf());
  const netip::Addr self = A("100.64.0.1");
  struct Case {
    const char* src;
    uint16_t port;
    filter::Response want;
  } cases[] = {
      {"100.64.0.2", 80, filter::Response::Accept}, {"100.64.0.2", 22, filter::Response::Drop},
      {"100.64.0.5", 22, filter::Response::Accept}, {"100.64.0.6", 22, filter::Response::Drop},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.Normal->Check(A(c.src), self, c.port, packet::Proto::TCP), c.want) << c.src << ":" << c.port;
    EXPECT_EQ(f.Jailed->Check(A(c.src), self, c.port, packet::Proto::TCP), filter::Response::Drop) << c.src;
  }
  EXPECT_FALSE(f.Normal->IsShieldsUp());
  EXPECT_TRUE(f.Jailed->IsShieldsUp());

  prefs.ShieldsUp = true;
  // The earlier filters are passed as prev so their state carries over. Under shields up even the
  // rule that allows port 80 no longer applies.
  Filters up = BuildFilters(ComputeFilterInputs(&nm, &prefs, {}, {}), f.Normal.get(), f.Jailed.get(), cap_test, {},
                            log.logf());
  EXPECT_TRUE(up.Normal->IsShieldsUp());
  EXPECT_EQ(up.Normal->Check(A("100.64.0.2"), self, 80, packet::Proto::TCP), filter::Response::Drop);

  // With no map, Normal and Jailed are the same object and drop everything. The log lines appear
  // in the order the three builds ran.
  Filters none = BuildFilters(ComputeFilterInputs(nullptr, &prefs, {}, {}), nullptr, nullptr, cap_test, {},
                              log.logf());
  EXPECT_EQ(none.Normal, none.Jailed);
  EXPECT_EQ(none.Normal->Check(A("100.64.0.2"), self, 80, packet::Proto::TCP), filter::Response::Drop);
  EXPECT_THAT(log.lines, ElementsAre("[v1] netmap packet filter: 2 filters", "[v1] netmap packet filter: (shields up)",
                                     "[v1] netmap packet filter: (not ready yet)"));
}

}  // namespace
}  // namespace ipnlocal
