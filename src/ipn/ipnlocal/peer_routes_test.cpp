/*
 * Tests PeerRoutes over successive maps. The tests cover peers that leave or change their disco
 * keys, exit-node and extras preferences that steer lookups, the data-plane handoff, and
 * AnyPeersAdvertiseRoutes. Peer derives addresses, a stable ID and a disco key from its ID, with a
 * fresh node key each time. Map gives this node an IPv6 address first and then two IPv4 addresses.
 */
#include "ipn/ipnlocal/peer_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace ipnlocal {
namespace {

namespace netip = util::netip;
using ::testing::ElementsAre;

netip::Prefix P(const std::string& s) { return *netip::Prefix::Parse(s); }
netip::Addr A(const std::string& s) { return *netip::Addr::Parse(s); }

// Sets only the first byte, so distinct values of b give distinct keys.
key::DiscoPublic Disco(uint8_t b) {
  std::array<uint8_t, 32> raw{};
  raw[0] = b;
  return key::DiscoPublicFromRaw32(raw);
}

// Addresses are 100.64.0.<id>/32 and fd7a:115c:a1e0::<id>/128, so id must stay within a byte.
// AllowedIPs are the addresses followed by any routes.
lantcfg::Node Peer(int64_t id, std::vector<std::string> routes = {}) {
  lantcfg::Node n;
  n.ID = id;
  n.StableID = "stable-" + std::to_string(id);
  n.Key = key::NewNode().Public();
  n.DiscoKey = Disco(static_cast<uint8_t>(id));
  n.Addresses = {P("100.64.0." + std::to_string(id) + "/32"), P("fd7a:115c:a1e0::" + std::to_string(id) + "/128")};
  n.AllowedIPs = n.Addresses;
  for (const auto& r : routes) n.AllowedIPs.push_back(P(r));
  return n;
}

netmap::NetworkMap Map(const std::vector<netmap::NodeView>& peers) {
  netmap::NetworkMap nm;
  nm.SelfNode.Addresses = {P("fd7a:115c:a1e0::99/128"), P("100.64.0.99/32"), P("100.64.0.98/32")};
  nm.Peers = peers;
  return nm;
}

netmap::NodeView View(lantcfg::Node n) { return std::make_shared<const lantcfg::Node>(std::move(n)); }

std::vector<std::string> Strings(const std::vector<netip::Prefix>& ps) {
  std::vector<std::string> out;
  for (const auto& p : ps) out.push_back(p.String());
  return out;
}

TEST(PeerRoutes, FollowsTheMaps) {
  std::vector<std::string> lines;
  PeerRoutes pr(util::Logf([&](std::string_view l) { lines.emplace_back(l); }));
  netmap::NodeView a = View(Peer(1)), b = View(Peer(2, {"10.0.0.0/24"})), c = View(Peer(3));
  netmap::NetworkMap nm1 = Map({a, b, c});
  auto u = pr.updatePeers(&nm1);
  // Each of the three new peers produces a change.
  EXPECT_EQ(u.RouteChanges.size(), 3u);
  EXPECT_TRUE(u.DiscoChanged.empty());
  EXPECT_THAT(Strings(*pr.PeerAllowedIPs(b->Key)), ElementsAre("100.64.0.2/32", "fd7a:115c:a1e0::2/128"));
  auto pc = pr.peerConfig(a->Key);
  ASSERT_TRUE(pc.has_value());
  EXPECT_THAT(Strings(pc->AllowedIPs), ElementsAre("100.64.0.1/32", "fd7a:115c:a1e0::1/128"));
  EXPECT_FALSE(pr.peerConfig(key::NewNode().Public()).has_value());

  // Peer 1 leaves, peer 2 gets a new disco key, peer 3 stays the same record.
  lantcfg::Node b2 = *b;
  // A changed copy is a new record, so it is upserted and its disco keys are compared.
  b2.DiscoKey = Disco(200);
  netmap::NodeView b2v = View(b2);
  netmap::NetworkMap nm2 = Map({b2v, c});
  u = pr.updatePeers(&nm2);
  // Only a's removal shows as a change, with an empty list. b2 keeps its addresses, and c is the
  // same record and is skipped.
  ASSERT_EQ(u.RouteChanges.size(), 1u);
  EXPECT_TRUE(u.RouteChanges.at(a->Key).empty());
  EXPECT_THAT(u.DiscoChanged, ElementsAre(b->Key));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "nodeBackend: peer " + b->Key.ShortString() + " disco key changed from \"" +
                          b->DiscoKey.String() + "\" to \"" + b2.DiscoKey.String() + "\"");
  EXPECT_FALSE(pr.PeerAllowedIPs(a->Key).has_value());
  EXPECT_FALSE(pr.lookupPeerByIP(A("100.64.0.1")).has_value());

  // A disco key that appears or vanishes is no change of key.
  lantcfg::Node b3 = b2;
  // The zero disco key and the different HomeZEZE make a new record, but there is no disco change
  // and no route change.
  b3.DiscoKey = key::DiscoPublic();
  b3.HomeZEZE = 900;
  netmap::NetworkMap nm3 = Map({View(b3), c});
  u = pr.updatePeers(&nm3);
  EXPECT_TRUE(u.DiscoChanged.empty());
  EXPECT_TRUE(u.RouteChanges.empty());

  // No map: every peer goes.
  u = pr.updatePeers(nullptr);
  // Both remaining peers are removed, and each has an empty list.
  EXPECT_EQ(u.RouteChanges.size(), 2u);
  for (const auto& [k, list] : u.RouteChanges) EXPECT_TRUE(list.empty());
  EXPECT_FALSE(pr.lookupPeerByIP(A("100.64.0.3")).has_value());
}

TEST(PeerRoutes, PreferencesAndLookups) {
  PeerRoutes pr;
  netmap::NodeView a = View(Peer(1, {"0.0.0.0/0", "::/0", "10.0.0.0/16"}));
  netmap::NodeView b = View(Peer(2, {"0.0.0.0/0", "::/0", "10.0.0.0/24", "100.64.0.1/32"}));
  netmap::NetworkMap nm = Map({a, b});
  pr.updatePeers(&nm);

  // Own addresses first, then the longest route.
  EXPECT_EQ(pr.lookupPeerByIP(A("100.64.0.1")), a->Key);
  EXPECT_EQ(pr.lookupPeerByIP(A("fd7a:115c:a1e0::2")), b->Key);
  // Before any preferences, neither subnet routes nor default routes lead anywhere.
  EXPECT_FALSE(pr.lookupPeerByIP(A("10.0.0.1")).has_value());
  EXPECT_FALSE(pr.lookupPeerByIP(A("8.8.8.8")).has_value());

  auto changes = pr.updateRouteManagerPrefs("stable-2", true, true, false);
  EXPECT_EQ(changes.size(), 2u);
  EXPECT_EQ(pr.lookupPeerByIP(A("10.0.0.1")), b->Key);
  EXPECT_EQ(pr.lookupPeerByIP(A("10.0.1.1")), a->Key);
  EXPECT_EQ(pr.lookupPeerByIP(A("8.8.8.8")), b->Key);
  EXPECT_EQ(pr.lookupPeerByIP(A("2001:db8::1")), b->Key);
  // The list is sorted and has no default routes, because a is not the exit node.
  EXPECT_THAT(Strings(*pr.PeerAllowedIPs(a->Key)),
              ElementsAre("10.0.0.0/16", "100.64.0.1/32", "fd7a:115c:a1e0::1/128"));

  // An exit node that is not in the map: default routes stay, nobody carries them.
  changes = pr.updateRouteManagerPrefs("stable-77", true, true, false);
  // With an unknown exit node, b loses the default routes.
  EXPECT_THAT(Strings(changes.at(b->Key)),
              ElementsAre("10.0.0.0/24", "100.64.0.1/32", "100.64.0.2/32", "fd7a:115c:a1e0::2/128"));
  EXPECT_FALSE(pr.lookupPeerByIP(A("8.8.8.8")).has_value());
  // The sorted OS routes still hold both default routes, although no peer carries them.
  EXPECT_THAT(Strings(pr.OSRoutes()), ElementsAre("0.0.0.0/0", "10.0.0.0/16", "10.0.0.0/24", "100.64.0.1/32",
                                                  "100.64.0.2/32", "::/0", "fd7a:115c:a1e0::/48"));

  // Only a gets an extra prefix, so only a changes.
  changes = pr.updateRouteManagerExtras([&](const key::NodePublic& k) {
    return k == a->Key ? std::vector<netip::Prefix>{P("192.168.1.0/24")} : std::vector<netip::Prefix>{};
  });
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(pr.lookupPeerByIP(A("192.168.1.7")), a->Key);
}

TEST(PeerRoutes, DataPlanePeerRoutes) {
  PeerRoutes pr;
  int calls = 0;
  netip::Addr got4, got6;
  std::shared_ptr<const routemanager::OutboundTable> got_table;
  pr.setDataPlanePeerRoutes();  // no function yet: nothing happens
  pr.SetDataPlanePeerRoutesFunc([&](netip::Addr a4, netip::Addr a6, std::shared_ptr<const routemanager::OutboundTable> t) {
    ++calls;
    got4 = a4;
    got6 = a6;
    got_table = std::move(t);
  });

  // The masquerade address makes rm_.AttrPeers() non-zero, so the table is handed over.
  lantcfg::Node masq = Peer(1);
  masq.SelfNodeV4MasqAddrForThisPeer = A("100.99.0.1");
  netmap::NetworkMap nm = Map({View(Peer(2)), View(masq)});
  pr.updatePeers(&nm);
  pr.setDataPlanePeerRoutes();
  ASSERT_EQ(calls, 1);
  // This is the first IPv4 address in self's list, not 100.64.0.98.
  EXPECT_EQ(got4.String(), "100.64.0.99");
  EXPECT_EQ(got6.String(), "fd7a:115c:a1e0::99");
  ASSERT_NE(got_table, nullptr);
  EXPECT_EQ((*got_table->Lookup(A("100.64.0.1")))->MasqAddr4.String(), "100.99.0.1");

  // A plain Peer(1) is a new record without the masquerade address, so the next call clears the
  // data plane.
  nm = Map({View(Peer(2)), View(Peer(1))});
  pr.updatePeers(&nm);
  pr.setDataPlanePeerRoutes();
  ASSERT_EQ(calls, 2);
  EXPECT_FALSE(got4.IsValid());
  EXPECT_FALSE(got6.IsValid());
  EXPECT_EQ(got_table, nullptr);
}

TEST(PeerRoutes, AnyPeersAdvertiseRoutes) {
  const std::vector<std::pair<std::vector<util::netip::Prefix>, bool>> cases = {
      {{}, false},
      {{P("100.64.0.5/32"), P("fd7a:115c:a1e0::5/128")}, false},
      {{P("100.64.0.0/24")}, true},
      {{P("10.0.0.0/8")}, true},
      {{P("192.0.2.1/32")}, true},
  };
  // The plain peer never counts, so the router's list alone decides the result.
  for (const auto& [routes, want] : cases) {
    netmap::NetworkMap nm;
    auto plain = std::make_shared<lantcfg::Node>();
    auto router = std::make_shared<lantcfg::Node>();
    router->PrimaryRoutes = routes;
    nm.Peers = {plain, router};
    EXPECT_EQ(AnyPeersAdvertiseRoutes(nm), want) << (routes.empty() ? "none" : routes[0].String());
  }
}

}  // namespace
}  // namespace ipnlocal
