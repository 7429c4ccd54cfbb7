/*
 * Tests PeerIndex against small maps. The tests cover ForIP for mesh and routed addresses,
 * LookupName across address families and extra records, and the name-conflict rule, with each peer
 * list tried in both orders. Node builds a node from prefix strings. Given routes, Node sets
 * AllowedIPs to the node's addresses plus those routes. Without routes it leaves AllowedIPs empty,
 * so ForIP falls back to the addresses.
 */
#include "ipn/ipnlocal/peer_index.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ipnlocal {
namespace {

using util::netip::Addr;
using util::netip::Prefix;

// Dereferences the parse result without checking, so every test input must be a valid address.
Addr IP(std::string_view s) { return *Addr::Parse(s); }

std::shared_ptr<lantcfg::Node> Node(std::string name, std::vector<std::string> addresses,
                                    std::vector<std::string> routes = {}) {
  auto node = std::make_shared<lantcfg::Node>();
  node->Name = std::move(name);
  for (const auto& a : addresses) node->Addresses.push_back(*Prefix::Parse(a));
  if (!routes.empty()) {
    node->AllowedIPs = node->Addresses;
    for (const auto& r : routes) node->AllowedIPs.push_back(*Prefix::Parse(r));
  }
  return node;
}

// Node A's map: itself, peer B, two subnet routers and a peer with IPv6 only.
netmap::NetworkMap MapOfA() {
  netmap::NetworkMap nm;
  nm.SelfNode = *Node("a.mesh.example.", {"100.64.0.1/32", "fd7a:115c:a1e0::1/128"});
  // router's /16 lies inside wide's /8, which tests longest-prefix choice. v6only has no IPv4
  // address, which tests the family fallbacks.
  nm.Peers = {Node("b.mesh.example.", {"100.64.0.2/32", "fd7a:115c:a1e0::2/128"}),
              Node("router.mesh.example.", {"100.64.0.3/32"}, {"10.1.0.0/16"}),
              Node("wide.mesh.example.", {"100.64.0.4/32"}, {"10.0.0.0/8"}),
              Node("v6only.mesh.example.", {"fd7a:115c:a1e0::5/128"})};
  // Because its name ends in the mesh suffix, the record can also be reached as "printer".
  lantcfg::DNSRecord record;
  record.Name = "printer.mesh.example.";
  record.Value = "10.1.2.3";
  nm.DNS.ExtraRecords.push_back(record);
  return nm;
}

TEST(PeerIndex, ForIP) {
  const PeerIndex index(MapOfA());
  struct Case {
    const char* addr;
    const char* node;  // "" = none
  };
  for (const Case& tc : {Case{"100.64.0.2", "b.mesh.example."}, Case{"fd7a:115c:a1e0::2", "b.mesh.example."},
                         Case{"100.64.0.1", "a.mesh.example."}, Case{"100.64.0.99", ""},
                         Case{"10.1.2.3", "router.mesh.example."}, Case{"10.9.9.9", "wide.mesh.example."},
                         Case{"192.0.2.1", ""}}) {
    netmap::NodeView node = index.ForIP(IP(tc.addr));
    // A null view is compared as "".
    EXPECT_EQ(node ? node->Name : "", tc.node) << tc.addr;
  }
}

TEST(PeerIndex, LookupName) {
  const PeerIndex index(MapOfA());
  struct Case {
    const char* name;
    const char* network;
    const char* addr;  // "" = not a mesh name
  };
  // "b" matches by its first label, and a name without the trailing dot still matches. "a" is this
  // node. v6only with tcp4 finds no IPv4 address and no record. printer with tcp6 has only an IPv4
  // record. "mesh.example" strips to nothing and is no node's first label.
  const Case cases[] = {
      {"b", "tcp", "100.64.0.2"},
      {"b.mesh.example", "tcp", "100.64.0.2"},
      {"b", "tcp6", "fd7a:115c:a1e0::2"},
      {"a", "udp4", "100.64.0.1"},
      {"v6only", "tcp", "fd7a:115c:a1e0::5"},
      {"v6only", "tcp4", ""},
      {"printer", "tcp", "10.1.2.3"},
      {"printer", "tcp6", ""},
      {"b.other.example", "tcp", ""},
      {"mesh.example", "tcp", ""},
  };
  for (const Case& tc : cases) {
    auto addr = index.LookupName(tc.name, tc.network);
    EXPECT_EQ(addr ? addr->String() : "", tc.addr) << tc.name << " " << tc.network;
  }
}

// Host names are each node's own choice: a name someone holds by DNS name
// cannot be taken over by another node's host name, an online node wins over
// an offline one, and among equals the lowest mesh address, whatever the
// order of the map.
TEST(PeerIndex, NameRule) {
  struct Peer {
    const char* dns;
    const char* host;
    const char* addr;
    bool online;
  };
  struct Case {
    const char* what;
    std::vector<Peer> peers;
    const char* name;
    const char* want;  // "" = none
  };
  // In the offline case, db's DNS name still beats x's online host-name claim. In the any-case
  // case, x's host name folds to the full DNS key but loses as a weaker claim. The host-name-alone
  // case expects a query that is not byte-equal to "kiosk" to reach it through case folding.
  const Case cases[] = {
      {"DNS name over host name", {{"db.mesh.example.", "db", "100.64.0.20", true}, {"x.mesh.example.", "db", "100.64.0.10", true}}, "db", "100.64.0.20"},
      {"DNS name over host name, though offline", {{"x.mesh.example.", "db", "100.64.0.10", true}, {"db.mesh.example.", "other", "100.64.0.20", false}}, "db", "100.64.0.20"},
      {"full DNS name, any case", {{"db.mesh.example.", "db", "100.64.0.20", true}, {"x.mesh.example.", "DB.Mesh.Example", "100.64.0.10", true}}, "DB.MESH.example.", "100.64.0.20"},
      {"online over offline", {{"a.mesh.example.", "web", "100.64.0.10", false}, {"b.mesh.example.", "web", "100.64.0.20", true}}, "web", "100.64.0.20"},
      {"lowest address among equals", {{"b.mesh.example.", "web", "100.64.0.30", true}, {"a.mesh.example.", "web", "100.64.0.9", true}}, "web", "100.64.0.9"},
      {"host names in any case", {{"a.mesh.example.", "web", "100.64.0.10", false}, {"b.mesh.example.", "web", "100.64.0.20", true}}, "WEB", "100.64.0.20"},
      {"host name alone", {{"a.mesh.example.", "kiosk", "100.64.0.10", true}}, "\xe2\x84\xaaiosk", "100.64.0.10"},
      {"no such name", {{"a.mesh.example.", "kiosk", "100.64.0.10", true}}, "nobody", ""},
  };
  for (const auto& tc : cases) {
    // Both orders must give the same answer, which shows that Better decides the winner rather
    // than insertion order.
    for (bool reversed : {false, true}) {
      netmap::NetworkMap nm;
      // This node has no Hostinfo, and no case queries its name.
      nm.SelfNode = *Node("self.mesh.example.", {"100.64.0.1/32"});
      for (const auto& p : tc.peers) {
        auto n = Node(p.dns, {std::string(p.addr) + "/32"});
        // Setting Hostinfo is what makes the constructor record a HostName claim.
        n->Hostinfo.emplace().Hostname = p.host;
        n->Online = p.online;
        nm.Peers.push_back(n);
      }
      if (reversed) std::reverse(nm.Peers.begin(), nm.Peers.end());
      const PeerIndex index(nm);
      // "tcp" picks the first IPv4 address, which is each peer's /32 here.
      auto addr = index.LookupName(tc.name, "tcp");
      EXPECT_EQ(addr ? addr->String() : "", tc.want) << tc.what << (reversed ? " (reversed)" : "");
    }
  }
}

}  // namespace
}  // namespace ipnlocal
