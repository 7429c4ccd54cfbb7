/*
 * Exercises the route manager through its public interface. Helpers build reachable peers whose
 * keys, disco keys and mesh addresses derive from their ID, commit them through Begin, UpsertPeer
 * and Commit, and read back allowed IPs, the carrier of an address and the OS routes as strings.
 * The tests cover node contributions, selection by prefs and scores, exit routes, CGNAT folding,
 * the change report, data-plane attributes, extras, masking and misuse of mutations. A final
 * randomized test checks that incremental commits agree with a full rebuild.
 */
#include "net/routemanager/routemanager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace routemanager {
namespace {

namespace netip = util::netip;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

Prefix P(const std::string& s) { return *netip::Prefix::Parse(s); }

// The ID's low 8 bytes go little-endian into the key and byte 31 holds generation+1. KeyFor(id, 1)
// therefore gives the same ID a different key, and no generated key is all zeros.
key::NodePublic KeyFor(int64_t id, uint8_t generation = 0) {
  std::array<uint8_t, 32> raw{};
  for (int i = 0; i < 8; ++i) raw[i] = static_cast<uint8_t>(id >> (8 * i));
  raw[31] = static_cast<uint8_t>(generation + 1);
  return key::NodePublicFromRaw32(raw);
}

// A reachable peer with mesh addresses 100.64.X.Y and fd7a:115c:a1e0::N
// derived from its ID, offering `routes` as well.
lantcfg::Node Peer(int64_t id, std::vector<std::string> routes = {}) {
  lantcfg::Node n;
  n.ID = id;
  n.Key = KeyFor(id);
  // A nonzero disco key is enough for peerViewOf to treat the peer as reachable.
  std::array<uint8_t, 32> disco{1, static_cast<uint8_t>(id)};
  n.DiscoKey = key::DiscoPublicFromRaw32(disco);
  n.Addresses = {P("100.64." + std::to_string(id / 256) + "." + std::to_string(id % 256) + "/32"),
                 P("fd7a:115c:a1e0::" + std::to_string(id) + "/128")};
  // Routes are appended after the node's own addresses, so the IPs listed in Addresses always come
  // first.
  n.AllowedIPs = n.Addresses;
  for (const auto& r : routes) n.AllowedIPs.push_back(P(r));
  return n;
}

std::vector<std::string> Strings(const std::vector<Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

std::vector<std::string> AllowedOf(const RouteManager& rm, NodeID id) {
  auto got = rm.PeerAllowedIPs(id);
  return got ? Strings(*got) : std::vector<std::string>{};
}

// The node ID of the peer carrying `addr`, 0 for none.
NodeID CarrierOf(const RouteManager& rm, const std::string& addr) {
  // Looks up the longest match, then recovers the ID by comparing keys with KeyFor for IDs below
  // 20000. A carrier whose key is not KeyFor(id) with generation 0 yields -1.
  const PeerRoutePtr* r = rm.Outbound()->Lookup(*netip::Addr::Parse(addr));
  if (!r) return 0;
  for (int64_t id = 1; id < 20000; ++id) {
    if ((*r)->Key == KeyFor(id)) return id;
  }
  return -1;
}

std::vector<std::string> OSRoutes(const RouteManager& rm) { return Strings(rm.OSRoutes()->Prefixes()); }

CommitResult Upsert(RouteManager& rm, const std::vector<lantcfg::Node>& nodes) {
  Mutation m = rm.Begin();
  for (const auto& n : nodes) m.UpsertPeer(n);
  return m.Commit();
}

CommitResult SetPrefs(RouteManager& rm, Prefs p, LantnetConfig c = {}) {
  Mutation m = rm.Begin();
  m.SetPrefs(p);
  m.SetConfig(c);
  return m.Commit();
}

Prefs RouteAll() {
  Prefs p;
  p.RouteAll = true;
  return p;
}

TEST(PeerView, WhatANodeContributes) {
  struct Case {
    const char* name;
    void (*edit)(lantcfg::Node&);
    std::vector<std::string> self, routes;
  };
  // Each case starts from peer 1, jailed, with a masquerade address and an extra mesh address. The
  // edits touch only reachability or expiry, so the identity fields must survive every case.
  const Case cases[] = {
      {"plain", [](lantcfg::Node&) {}, {"100.64.0.1/32", "fd7a:115c:a1e0::1/128", "100.64.0.5/32"}, {"10.0.0.0/24"}},
      {"expired", [](lantcfg::Node& n) { n.Expired = true; }, {}, {}},
      {"unreachable",
       [](lantcfg::Node& n) { n.DiscoKey = key::DiscoPublic(); },
       {},
       {}},
      {"home relay only",
       [](lantcfg::Node& n) {
         // With no disco key, a nonzero HomeZEZE alone keeps the node's prefixes.
         n.DiscoKey = key::DiscoPublic();
         n.HomeZEZE = 900;
       },
       {"100.64.0.1/32", "fd7a:115c:a1e0::1/128", "100.64.0.5/32"},
       {"10.0.0.0/24"}},
      {"WireGuard only",
       [](lantcfg::Node& n) {
         n.DiscoKey = key::DiscoPublic();
         n.IsWireGuardOnly = true;
         n.Addresses.push_back(P("10.9.9.9/32"));
         n.AllowedIPs.push_back(P("10.9.9.9/32"));
       },
       {"100.64.0.1/32", "fd7a:115c:a1e0::1/128", "100.64.0.5/32", "10.9.9.9/32"},
       {"10.0.0.0/24"}},
  };
  for (const Case& c : cases) {
    // 100.64.0.5/32 is a mesh address the node does not list as its own.
    lantcfg::Node n = Peer(1, {"100.64.0.5/32", "10.0.0.0/24"});
    n.IsJailed = true;
    n.SelfNodeV4MasqAddrForThisPeer = *netip::Addr::Parse("100.99.0.1");
    c.edit(n);
    peerView v = peerViewOf(n);
    EXPECT_EQ(Strings(v.SelfAddrs), c.self) << c.name;
    EXPECT_EQ(Strings(v.Routes), c.routes) << c.name;
    EXPECT_EQ(v.Key, n.Key) << c.name;
    EXPECT_TRUE(v.Jailed) << c.name;
    EXPECT_EQ(v.MasqAddr4.String(), "100.99.0.1") << c.name;
  }
}

TEST(RouteManager, SelfAddressesAreAllowedWithoutRouteAll) {
  RouteManager rm;
  auto r = Upsert(rm, {Peer(1, {"100.64.0.5/32", "10.0.0.0/24"}), Peer(2)});
  EXPECT_THAT(AllowedOf(rm, 1), ElementsAre("100.64.0.1/32", "100.64.0.5/32", "fd7a:115c:a1e0::1/128"));
  EXPECT_THAT(AllowedOf(rm, 2), ElementsAre("100.64.0.2/32", "fd7a:115c:a1e0::2/128"));
  EXPECT_EQ(r.Changes.size(), 2u);
  EXPECT_EQ(CarrierOf(rm, "100.64.0.5"), 1);
  EXPECT_EQ(CarrierOf(rm, "10.0.0.1"), 0);
  // The IPv6 mesh addresses fold into fd7a:115c:a1e0::/48, while the IPv4 CGNAT addresses stay
  // separate because they are below the limit.
  EXPECT_THAT(OSRoutes(rm), ElementsAre("100.64.0.1/32", "100.64.0.2/32", "100.64.0.5/32", "fd7a:115c:a1e0::/48"));
  EXPECT_FALSE(rm.PeerAllowedIPs(3).has_value());

  // Allowed IPs come sorted: IPv4 first, shorter prefixes first, then address.
  Upsert(rm, {Peer(3, {"10.0.0.0/8", "10.0.0.0/24", "192.168.0.0/16", "2001:db8::/32"})});
  SetPrefs(rm, RouteAll());
  EXPECT_THAT(AllowedOf(rm, 3), ElementsAre("10.0.0.0/8", "192.168.0.0/16", "10.0.0.0/24", "100.64.0.3/32",
                                            "2001:db8::/32", "fd7a:115c:a1e0::3/128"));
}

TEST(RouteManager, SharedSubnetRoute) {
  RouteManager rm;
  Upsert(rm, {Peer(2, {"10.0.0.0/24"}), Peer(1, {"10.0.0.0/24"})});
  // Without RouteAll neither peer may carry it.
  EXPECT_EQ(CarrierOf(rm, "10.0.0.9"), 0);
  EXPECT_THAT(AllowedOf(rm, 1), ElementsAre("100.64.0.1/32", "fd7a:115c:a1e0::1/128"));
  EXPECT_THAT(AllowedOf(rm, 2), ElementsAre("100.64.0.2/32", "fd7a:115c:a1e0::2/128"));

  // Both peers offer the prefix at score 0, so the tie goes to the lower ID 1, although peer 2 was
  // upserted first.
  auto r = SetPrefs(rm, RouteAll());
  EXPECT_TRUE(r.FullRebuild);
  EXPECT_EQ(CarrierOf(rm, "10.0.0.9"), 1);
  EXPECT_THAT(AllowedOf(rm, 2), ElementsAre("10.0.0.0/24", "100.64.0.2/32", "fd7a:115c:a1e0::2/128"));
  EXPECT_THAT(Strings(r.Changes.at(KeyFor(1))), ElementsAre("10.0.0.0/24", "100.64.0.1/32", "fd7a:115c:a1e0::1/128"));
  EXPECT_THAT(OSRoutes(rm), ::testing::Contains("10.0.0.0/24"));

  // A score moves the route; allowed IPs do not change.
  Mutation m = rm.Begin();
  // Score 5 beats peer 1's 0. Only the carrier changes, so the commit is incremental and reports
  // no peer.
  m.SetScore(2, P("10.0.0.0/24"), 5);
  r = m.Commit();
  EXPECT_FALSE(r.FullRebuild);
  EXPECT_TRUE(r.Changes.empty());
  EXPECT_EQ(CarrierOf(rm, "10.0.0.9"), 2);
  // Removing the carrier hands the route back, and its score goes with it.
  m = rm.Begin();
  m.RemovePeer(2);
  r = m.Commit();
  EXPECT_EQ(CarrierOf(rm, "10.0.0.9"), 1);
  // The removed peer is reported with an empty list.
  EXPECT_EQ(r.Changes.at(KeyFor(2)).size(), 0u);
  Upsert(rm, {Peer(2, {"10.0.0.0/24"})});
  // Peer 2 comes back without its old score, so the tie favors 1 again.
  EXPECT_EQ(CarrierOf(rm, "10.0.0.9"), 1);

  SetPrefs(rm, Prefs());
  EXPECT_EQ(CarrierOf(rm, "10.0.0.9"), 0);
  EXPECT_THAT(OSRoutes(rm), ::testing::Not(::testing::Contains("10.0.0.0/24")));
}

TEST(RouteManager, ExitRoutes) {
  RouteManager rm;
  std::vector<lantcfg::Node> peers;
  // Every peer offers both default routes; only the peer matching ExitNodeID may carry them.
  for (int id = 1; id <= 3; ++id) peers.push_back(Peer(id, {"0.0.0.0/0", "::/0"}));
  Upsert(rm, peers);
  Prefs p = RouteAll();
  p.ExitNodeID = 2;
  p.ExitNodeSelected = true;
  SetPrefs(rm, p);
  EXPECT_THAT(AllowedOf(rm, 1), ElementsAre("100.64.0.1/32", "fd7a:115c:a1e0::1/128"));
  EXPECT_THAT(AllowedOf(rm, 2), ElementsAre("0.0.0.0/0", "100.64.0.2/32", "::/0", "fd7a:115c:a1e0::2/128"));
  EXPECT_EQ(CarrierOf(rm, "8.8.8.8"), 2);
  EXPECT_EQ(CarrierOf(rm, "2001:db8::1"), 2);

  // Selected, but not in the map: the default routes stay in the mesh, with
  // no carrier.
  p.ExitNodeID = 0;
  // Exit node selected with ID 0: no peer is allowed the default routes, yet the OS keeps them.
  auto r = SetPrefs(rm, p);
  EXPECT_THAT(Strings(r.Changes.at(KeyFor(2))), ElementsAre("100.64.0.2/32", "fd7a:115c:a1e0::2/128"));
  for (int id = 1; id <= 3; ++id) EXPECT_EQ(AllowedOf(rm, id).size(), 2u);
  EXPECT_EQ(CarrierOf(rm, "8.8.8.8"), 0);
  EXPECT_THAT(OSRoutes(rm), ::testing::IsSupersetOf({"0.0.0.0/0", "::/0"}));
  // Also when the offering peers come and go afterwards (the incremental path).
  Mutation m = rm.Begin();
  m.RemovePeer(1);
  m.RemovePeer(2);
  m.RemovePeer(3);
  m.Commit();
  // Once every peer is removed, only the exit ranges remain in the OS routes.
  EXPECT_THAT(OSRoutes(rm), ElementsAre("0.0.0.0/0", "::/0"));

  SetPrefs(rm, RouteAll());
  EXPECT_THAT(OSRoutes(rm), ElementsAre());
}

TEST(RouteManager, ManyMeshAddressesBecomeOneRange) {
  RouteManager rm;
  std::vector<lantcfg::Node> peers;
  // Each peer keeps only its IPv4 address, so 10000 single CGNAT addresses reach exactly the limit
  // without exceeding it.
  for (int id = 1; id <= 10000; ++id) {
    lantcfg::Node n = Peer(id);
    n.Addresses.resize(1);
    n.AllowedIPs = n.Addresses;
    peers.push_back(std::move(n));
  }
  Upsert(rm, peers);
  EXPECT_EQ(rm.OSRoutes()->size(), 10000u);
  EXPECT_EQ(rm.OSRoutes()->Get(P("100.64.0.0/10")), nullptr);

  lantcfg::Node extra = Peer(10001);
  extra.Addresses.resize(1);
  extra.AllowedIPs = extra.Addresses;
  // The 10001st address exceeds the limit, so one range replaces all of them. The outbound table
  // still keeps one entry per address.
  Upsert(rm, {extra});
  EXPECT_THAT(OSRoutes(rm), ElementsAre("100.64.0.0/10"));
  EXPECT_EQ(rm.Outbound()->size(), 10001u);

  Mutation m = rm.Begin();
  // Dropping back to 10000 switches to per-address routes again, without the removed peer's
  // address.
  m.RemovePeer(5);
  m.Commit();
  EXPECT_EQ(rm.OSRoutes()->size(), 10000u);
  EXPECT_EQ(rm.OSRoutes()->Get(P("100.64.0.5/32")), nullptr);
  EXPECT_NE(rm.OSRoutes()->Get(P("100.64.0.6/32")), nullptr);
  EXPECT_EQ(rm.OSRoutes()->Get(P("100.64.0.0/10")), nullptr);

  // One CGNAT route: two single addresses already give the range.
  RouteManager one;
  LantnetConfig cfg;
  cfg.OneCGNAT = true;
  // OneCGNAT lowers the limit to 1.
  SetPrefs(one, Prefs(), cfg);
  Upsert(one, {peers[0]});
  EXPECT_THAT(OSRoutes(one), ElementsAre("100.64.0.1/32"));
  Upsert(one, {peers[1]});
  EXPECT_THAT(OSRoutes(one), ElementsAre("100.64.0.0/10"));
  // Going back to the default config triggers a rebuild, and the two addresses reappear
  // separately.
  SetPrefs(one, Prefs());
  EXPECT_THAT(OSRoutes(one), ElementsAre("100.64.0.1/32", "100.64.0.2/32"));
}

TEST(RouteManager, ReportsWhatTheDeviceMustChange) {
  RouteManager rm;
  Upsert(rm, {Peer(1), Peer(2)});

  // A new node key: the old one loses everything, the new one gets the list.
  lantcfg::Node rekeyed = Peer(1);
  // Generation 1 gives ID 1 a new key.
  rekeyed.Key = KeyFor(1, 1);
  auto r = Upsert(rm, {rekeyed, Peer(2)});
  ASSERT_EQ(r.Changes.size(), 2u);
  EXPECT_TRUE(r.Changes.at(KeyFor(1)).empty());
  EXPECT_THAT(Strings(r.Changes.at(KeyFor(1, 1))), ElementsAre("100.64.0.1/32", "fd7a:115c:a1e0::1/128"));
  EXPECT_EQ(rm.Outbound()->Lookup(*netip::Addr::Parse("100.64.0.1"))->get()->Key, KeyFor(1, 1));

  // An expired peer keeps its key but has no allowed IPs.
  lantcfg::Node expired = Peer(2);
  expired.Expired = true;
  r = Upsert(rm, {expired});
  ASSERT_EQ(r.Changes.size(), 1u);
  EXPECT_TRUE(r.Changes.at(KeyFor(2)).empty());
  EXPECT_FALSE(rm.PeerAllowedIPs(2).has_value());
  EXPECT_EQ(CarrierOf(rm, "100.64.0.2"), 0);

  // Nothing changed: nothing to report, nothing republished.
  auto before = rm.Outbound();
  // Re-upserting identical nodes republishes nothing, so the outbound pointer is unchanged.
  r = Upsert(rm, {rekeyed, expired});
  EXPECT_TRUE(r.Changes.empty());
  EXPECT_EQ(rm.Outbound(), before);

  // A removed peer without allowed IPs is not reported.
  Mutation m = rm.Begin();
  m.RemovePeer(2);
  // Peer 2 is expired with no allowed IPs and 77 never existed, so neither is reported.
  m.RemovePeer(77);
  EXPECT_TRUE(m.Commit().Changes.empty());
}

TEST(RouteManager, DataPlaneAttributes) {
  RouteManager rm;
  Upsert(rm, {Peer(1), Peer(2)});
  auto snapshot = rm.Outbound();
  // Kept to check later that published records are never edited in place.
  PeerRoutePtr first = *snapshot->Lookup(*netip::Addr::Parse("100.64.0.1"));
  EXPECT_EQ(rm.AttrPeers(), 0);

  lantcfg::Node jailed = Peer(1);
  jailed.IsJailed = true;
  lantcfg::Node masq = Peer(2);
  masq.SelfNodeV6MasqAddrForThisPeer = *netip::Addr::Parse("fd7a:115c:a1e0::99");
  Upsert(rm, {jailed, masq});
  EXPECT_EQ(rm.AttrPeers(), 2);
  PeerRoutePtr now1 = *rm.Outbound()->Lookup(*netip::Addr::Parse("fd7a:115c:a1e0::1"));
  // Jailing builds a new PeerRoute record, so the pointer differs.
  EXPECT_NE(now1, first);
  EXPECT_TRUE(now1->Jailed);
  EXPECT_EQ(rm.Outbound()->Lookup(*netip::Addr::Parse("100.64.0.2"))->get()->MasqAddr6.String(),
            "fd7a:115c:a1e0::99");
  // The snapshot taken before is untouched.
  EXPECT_EQ(*snapshot->Lookup(*netip::Addr::Parse("100.64.0.1")), first);
  EXPECT_FALSE(first->Jailed);

  Mutation m = rm.Begin();
  m.RemovePeer(1);
  m.Commit();
  EXPECT_EQ(rm.AttrPeers(), 1);
  // Upserting peer 2 without its masquerade address brings the counter to 0.
  Upsert(rm, {Peer(2)});
  EXPECT_EQ(rm.AttrPeers(), 0);
}

TEST(RouteManager, ExtrasAndDisabledIPv4) {
  RouteManager rm;
  Mutation m = rm.Begin();
  // Extras are staged before the peers exist and still apply once the same mutation upserts them.
  m.SetExtras({{1, {P("192.168.7.0/24")}}, {2, {P("192.168.8.0/24")}}});
  lantcfg::Node unreachable = Peer(2);
  unreachable.Expired = true;
  m.UpsertPeer(Peer(1));
  m.UpsertPeer(unreachable);
  m.Commit();
  // Extras count only for a peer that contributes something itself, and
  // never make an OS route.
  EXPECT_THAT(AllowedOf(rm, 1), ElementsAre("192.168.7.0/24", "100.64.0.1/32", "fd7a:115c:a1e0::1/128"));
  EXPECT_FALSE(rm.PeerAllowedIPs(2).has_value());
  EXPECT_EQ(CarrierOf(rm, "192.168.7.1"), 1);
  EXPECT_THAT(OSRoutes(rm), ::testing::Not(::testing::Contains("192.168.7.0/24")));

  m = rm.Begin();
  // Clearing the extras removes peer 1's extra prefix, which shows up as its new list.
  m.SetExtras({});
  auto r = m.Commit();
  EXPECT_THAT(Strings(r.Changes.at(KeyFor(1))), ElementsAre("100.64.0.1/32", "fd7a:115c:a1e0::1/128"));
  EXPECT_EQ(CarrierOf(rm, "192.168.7.1"), 0);

  LantnetConfig cfg;
  cfg.DisableIPv4 = true;
  // DisableIPv4 removes IPv4 self addresses from allowed IPs, the outbound table and the OS
  // routes.
  SetPrefs(rm, Prefs(), cfg);
  EXPECT_THAT(AllowedOf(rm, 1), ElementsAre("fd7a:115c:a1e0::1/128"));
  EXPECT_EQ(CarrierOf(rm, "100.64.0.1"), 0);
  EXPECT_THAT(OSRoutes(rm), ElementsAre("fd7a:115c:a1e0::/48"));
}

TEST(RouteManager, SkipsPrefixesWithHostBits) {
  std::vector<std::string> lines;
  RouteManager rm(util::Logf([&](std::string_view l) { lines.emplace_back(l); }));
  lantcfg::Node n = Peer(1);
  n.AllowedIPs.push_back(netip::Prefix(*netip::Addr::Parse("10.0.0.1"), 24));
  Upsert(rm, {n});
  SetPrefs(rm, RouteAll());
  EXPECT_THAT(AllowedOf(rm, 1), ElementsAre("100.64.0.1/32", "fd7a:115c:a1e0::1/128"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "routemanager: prefix 10.0.0.1/24 from " + KeyFor(1).ShortString() +
                          " has non-address bits set; expected 10.0.0.0/24; skipping");
}

TEST(RouteManagerDeathTest, MisusedMutations) {
  // Both mutations begin at generation 0. After a commits, b's compare-exchange fails and the
  // process stops.
  EXPECT_DEATH(
      {
        RouteManager rm;
        Mutation a = rm.Begin();
        Mutation b = rm.Begin();
        a.UpsertPeer(Peer(1));
        a.Commit();
        b.Commit();
      },
      HasSubstr("routemanager: concurrent Begin/Commit detected: caller must serialize mutations"));
  EXPECT_DEATH(
      {
        RouteManager rm;
        Mutation a = rm.Begin();
        a.Commit();
        a.RemovePeer(1);
      },
      HasSubstr("routemanager: use of finished Mutation"));
  EXPECT_DEATH(
      {
        RouteManager rm;
        Mutation a = rm.Begin();
        a.Commit();
        a.Commit();
      },
      HasSubstr("routemanager: use of finished Mutation"));
}

// Random changes committed one by one (the incremental path) must leave the
// same tables and allowed IPs as the final state rebuilt from scratch.
TEST(RouteManager, IncrementalAgreesWithRebuild) {
  // A fixed seed makes every run draw the same sequence.
  std::mt19937 rng(11);
  const std::vector<std::string> routes = {"10.0.0.0/24", "10.0.0.0/16", "0.0.0.0/0", "::/0", "100.64.0.0/10",
                                           "fd7a:115c:a1e0::/48", "2001:db8::/32", "100.64.1.1/32"};
  auto random_peer = [&](NodeID id) {
    std::vector<std::string> rs;
    for (const auto& r : routes) {
      if (rng() % 3 == 0) rs.push_back(r);
    }
    lantcfg::Node n = Peer(id, rs);
    // Random re-keying, expiry and jailing exercise the change report and the attribute counter.
    if (rng() % 5 == 0) n.Key = KeyFor(id, 1);
    if (rng() % 7 == 0) n.Expired = true;
    if (rng() % 7 == 0) n.IsJailed = true;
    return n;
  };
  for (int trial = 0; trial < 20; ++trial) {
    RouteManager rm;
    Prefs prefs;
    prefs.RouteAll = rng() % 2;
    prefs.ExitNodeID = rng() % 4;
    prefs.ExitNodeSelected = rng() % 2;
    LantnetConfig cfg;
    cfg.OneCGNAT = rng() % 2;
    SetPrefs(rm, prefs, cfg);
    std::map<NodeID, lantcfg::Node> state;
    std::map<std::pair<NodeID, std::string>, int> scores;
    for (int step = 0; step < 30; ++step) {
      Mutation m = rm.Begin();
      for (int k = 0; k < 3; ++k) {
        NodeID id = 1 + rng() % 6;
        // Values 2 and 3 upsert, 0 removes and 1 sets a score, where a score of 0 deletes it.
        switch (rng() % 4) {
          case 0:
            m.RemovePeer(id);
            state.erase(id);
            // Mirrors applyRemove, which drops a removed peer's scores.
            std::erase_if(scores, [&](const auto& e) { return e.first.first == id; });
            break;
          case 1: {
            std::string r = routes[rng() % routes.size()];
            int s = static_cast<int>(rng() % 3);
            m.SetScore(id, P(r), s);
            scores[{id, r}] = s;
            break;
          }
          default: {
            lantcfg::Node n = random_peer(id);
            m.UpsertPeer(n);
            state[id] = n;
          }
        }
      }
      m.Commit();
    }
    RouteManager ref;
    // ref first commits the opposite RouteAll, so the final SetPrefs differs and forces a full
    // rebuild over only the final state.
    Prefs other = prefs;
    other.RouteAll = !prefs.RouteAll;
    SetPrefs(ref, other, cfg);
    Mutation m = ref.Begin();
    for (const auto& [id, n] : state) m.UpsertPeer(n);
    for (const auto& [k, s] : scores) {
      // Scores of removed peers are skipped, because removal erased them in rm as well.
      if (state.count(k.first)) m.SetScore(k.first, P(k.second), s);
    }
    m.SetPrefs(prefs);
    ASSERT_TRUE(m.Commit().FullRebuild);
    EXPECT_EQ(OSRoutes(rm), OSRoutes(ref)) << "trial " << trial;
    std::vector<std::pair<std::string, std::string>> got, want;
    rm.Outbound()->ForEach([&](const Prefix& p, const PeerRoutePtr& r) { got.emplace_back(p.String(), r->Key.String()); });
    ref.Outbound()->ForEach(
        [&](const Prefix& p, const PeerRoutePtr& r) { want.emplace_back(p.String(), r->Key.String()); });
    EXPECT_EQ(got, want) << "trial " << trial;
    for (NodeID id = 1; id <= 6; ++id) EXPECT_EQ(AllowedOf(rm, id), AllowedOf(ref, id)) << "trial " << trial;
    EXPECT_EQ(rm.AttrPeers(), ref.AttrPeers());
  }
}

}  // namespace
}  // namespace routemanager
