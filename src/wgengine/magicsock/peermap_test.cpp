/*
 * Tests the peer table and endpoint path choice. Table tests check that every key finds the same
 * endpoint, that a shared discovery key stays known until its last peer is deleted, that addresses
 * move between peers with one peer-relay address each, and that a WireGuard-only peer owns its
 * configured addresses. Endpoint tests check history sizing, relay fallback once trust in the
 * direct path lapses, and WireGuard-only choice by latency with short trust windows.
 */
#include "wgengine/magicsock/peermap.h"

#include <gtest/gtest.h>

#include "wgengine/magicsock/testing/loopback.h"

namespace magicsock {
namespace {

using testing::PeerNode;

// A nonzero vni marks a peer-relay address.
epAddr Addr(const char* text, uint32_t vni = 0) { return epAddr{netip::AddrPort::Parse(text).value(), vni}; }

std::shared_ptr<endpoint> NewEP(const lantcfg::Node& n) {
  auto ep = std::make_shared<endpoint>(nullptr, n, 2);
  // Applies the node so the endpoint's keys, ID and addresses are filled before indexing.
  ep->updateFromNode(n, false, false);
  return ep;
}

TEST(PeerMapTest, LookupsByEveryKey) {
  peerMap pm;
  const auto sharedDisco = key::NewDisco().Public();
  auto a = NewEP(PeerNode(1, key::NewNode().Public(), "100.64.0.1", 0, sharedDisco));
  auto b = NewEP(PeerNode(2, key::NewNode().Public(), "100.64.0.2", 0, sharedDisco));
  pm.upsertEndpoint(a, {});
  pm.upsertEndpoint(b, {});
  EXPECT_EQ(pm.nodeCount(), 2u);
  EXPECT_EQ(pm.endpointForNodeKey(a->publicKey), a);
  EXPECT_EQ(pm.endpointForNodeID(2), b);
  EXPECT_EQ(pm.endpointForNodeID(3), nullptr);
  // A zero node key finds nothing.
  EXPECT_EQ(pm.endpointForNodeKey(key::NodePublic()), nullptr);

  // Both peers share the discovery key; removing one keeps the key known.
  int seen = 0;
  pm.forEachEndpointWithDiscoKey(sharedDisco, [&](const std::shared_ptr<endpoint>&) {
    seen++;
    return true;
  });
  EXPECT_EQ(seen, 2);
  // Deleting a stops it once and removes its node key, while b keeps the shared discovery key
  // known.
  pm.deleteEndpoint(a);
  EXPECT_TRUE(pm.knownPeerDiscoKey(sharedDisco));
  EXPECT_EQ(pm.nodeCount(), 1u);
  EXPECT_EQ(pm.endpointForNodeKey(a->publicKey), nullptr);
  EXPECT_EQ(a->numStopAndReset, 1u);
  pm.deleteEndpoint(b);
  // With its last peer gone the key is forgotten.
  EXPECT_FALSE(pm.knownPeerDiscoKey(sharedDisco));
}

TEST(PeerMapTest, AddressesMoveBetweenPeers) {
  peerMap pm;
  auto a = NewEP(PeerNode(1, key::NewNode().Public(), "100.64.0.1"));
  auto b = NewEP(PeerNode(2, key::NewNode().Public(), "100.64.0.2"));
  pm.upsertEndpoint(a, {});
  pm.upsertEndpoint(b, {});
  const auto x = Addr("192.0.2.1:41641");
  pm.setNodeKeyForEpAddr(x, a->publicKey);
  EXPECT_EQ(pm.endpointForEpAddr(x), a);

  // Proven to belong to B: it leaves A's set.
  pm.setNodeKeyForEpAddr(x, b->publicKey);
  EXPECT_EQ(pm.endpointForEpAddr(x), b);
  // Moving x to b leaves a with no addresses at all.
  EXPECT_TRUE(pm.epAddrsOf(a->publicKey).empty());
  EXPECT_EQ(pm.epAddrsOf(b->publicKey), std::set<epAddr>{x});

  // One peer-relay address per peer: a second replaces the first.
  const auto r1 = Addr("192.0.2.9:7000", MakeVNI(1)), r2 = Addr("192.0.2.9:7000", MakeVNI(2));
  pm.setNodeKeyForEpAddr(r1, b->publicKey);
  pm.setNodeKeyForEpAddr(r2, b->publicKey);
  // r2 replaced r1 for b, so r1 no longer maps to any peer.
  EXPECT_EQ(pm.endpointForEpAddr(r1), nullptr);
  EXPECT_EQ(pm.endpointForEpAddr(r2), b);
  EXPECT_EQ(pm.epAddrsOf(b->publicKey), (std::set<epAddr>{x, r2}));

  // An unknown key only takes the address away.
  pm.setNodeKeyForEpAddr(x, key::NewNode().Public());
  // x leaves b but the unknown key does not receive it.
  EXPECT_EQ(pm.endpointForEpAddr(x), nullptr);

  pm.deleteEndpoint(b);
  // Deleting b also clears its relay address from the address index.
  EXPECT_EQ(pm.endpointForEpAddr(r2), nullptr);
}

TEST(PeerMapTest, WireGuardOnlyPeerOwnsItsConfiguredAddresses) {
  peerMap pm;
  auto n = PeerNode(7, key::NewNode().Public(), "100.64.0.7", 0, key::DiscoPublic());
  n.IsWireGuardOnly = true;
  n.Endpoints = {netip::AddrPort::Parse("192.0.2.7:51820").value(), netip::AddrPort::Parse("[2001:db8::7]:51820").value()};
  auto ep = NewEP(n);
  pm.upsertEndpoint(ep, {});
  EXPECT_EQ(pm.endpointForEpAddr(Addr("192.0.2.7:51820")), ep);
  // Both the IPv4 and the IPv6 configured address map to the peer without any discovery.
  EXPECT_EQ(pm.endpointForEpAddr(Addr("[2001:db8::7]:51820")), ep);
}

TEST(EndpointTest, HistorySizeFromBudget) {
  // A budget of 0 gives 2, 1 gives 8192, 1000 gives 8, and 100000 also gives 2.
  EXPECT_EQ(DebugHistorySize(0), 2u);
  EXPECT_EQ(DebugHistorySize(1), 8192u);
  EXPECT_EQ(DebugHistorySize(1000), 8u);
  EXPECT_EQ(DebugHistorySize(100000), 2u);
}

TEST(EndpointTest, SendChoiceWithAndWithoutTrustedPath) {
  auto ep = NewEP(PeerNode(1, key::NewNode().Public(), "100.64.0.1", 5));
  const Mono now = Clock::now();
  // No direct path: relay only.
  auto s = ep->addrForSend(now);
  // With no trusted direct path only the relay of region 5 is used.
  EXPECT_FALSE(s.udp.IsValid());
  EXPECT_EQ(s.zeze.String(), "zeze-5");
  // A trusted path is used alone; once trust lapses the relay joins it.
  ep->bestAddr.addr = Addr("192.0.2.1:41641");
  ep->trustBestAddrUntil = now + kTrustUDPAddrDuration;
  s = ep->addrForSend(now);
  EXPECT_EQ(s.udp.String(), "192.0.2.1:41641");
  EXPECT_FALSE(s.zeze.IsValid());
  // One millisecond past the trust window the direct address stays and the relay is added beside
  // it.
  s = ep->addrForSend(now + kTrustUDPAddrDuration + std::chrono::milliseconds(1));
  EXPECT_EQ(s.udp.String(), "192.0.2.1:41641");
  EXPECT_EQ(s.zeze.String(), "zeze-5");
}

TEST(EndpointTest, WireGuardOnlyCandidateChoiceAndTrust) {
  auto n = PeerNode(7, key::NewNode().Public(), "100.64.0.7", 0, key::DiscoPublic());
  n.IsWireGuardOnly = true;
  n.Endpoints = {netip::AddrPort::Parse("192.0.2.7:51820").value(), netip::AddrPort::Parse("[2001:db8::7]:51820").value(),
                 netip::AddrPort::Parse("192.0.2.8:51820").value()};
  auto ep = NewEP(n);
  const Mono now = Clock::now();
  // The lowest latency wins, IPv6 on a tie; latencies of an hour do not count.
  ep->endpointStateMap[n.Endpoints[0]].latestPongLatency = std::chrono::milliseconds(20);
  ep->endpointStateMap[n.Endpoints[1]].latestPongLatency = std::chrono::milliseconds(20);
  ep->endpointStateMap[n.Endpoints[2]].latestPongLatency = std::chrono::hours(2);
  auto s = ep->addrForSend(now);
  // Two 20 ms candidates tie and IPv6 wins; the two-hour latency is left out.
  EXPECT_EQ(s.udp.String(), "[2001:db8::7]:51820");
  EXPECT_FALSE(s.zeze.IsValid());
  // The choice is trusted for one second.
  ep->endpointStateMap[n.Endpoints[0]].latestPongLatency = std::chrono::milliseconds(1);
  EXPECT_EQ(ep->addrForSend(now + std::chrono::milliseconds(999)).udp.String(), "[2001:db8::7]:51820");
  // The 1 ms latency takes over only after the one-second trust ends: not at 999 ms, but at 1001
  // ms.
  EXPECT_EQ(ep->addrForSend(now + std::chrono::milliseconds(1001)).udp.String(), "192.0.2.7:51820");
  // A packet from an address makes it the path for five seconds.
  const Mono later = now + std::chrono::seconds(3);
  EXPECT_TRUE(ep->noteRecvActivity(Addr("192.0.2.8:51820"), later));
  // The first packet from the address returns true and a second one a second later returns false.
  EXPECT_FALSE(ep->noteRecvActivity(Addr("192.0.2.8:51820"), later + std::chrono::seconds(1)));
  // 5.9 s after the first packet the heard address is still chosen over the 1 ms one, which relies
  // on the second packet having extended the five-second window.
  EXPECT_EQ(ep->addrForSend(later + std::chrono::milliseconds(5900)).udp.String(), "192.0.2.8:51820");
}

}  // namespace
}  // namespace magicsock
