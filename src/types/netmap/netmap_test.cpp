/*
 * Tests for three things: NetworkMap helpers that read the self node's capabilities and the peer
 * list, NodeMutation application and naming, and MutationsFromMapResponse, which either builds
 * ordered per-peer mutations or refuses a message. Each test builds the map or message by hand and
 * checks the exact results. A and AP dereference the parse result directly, so they are only given
 * well-formed address literals.
 */
#include "types/netmap/netmap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "types/netmap/capability.h"
#include "types/netmap/node_mutation.h"

namespace netmap {
namespace {

using lantcfg::RawMessage;
util::netip::Addr A(std::string_view s) { return *util::netip::Addr::Parse(s); }
util::netip::AddrPort AP(std::string_view s) { return *util::netip::AddrPort::Parse(s); }

TEST(NetworkMap, SelfCapabilityHelpers) {
  NetworkMap nm;
  nm.SelfNode.Name = "self.mesh.example.";
  nm.SelfNode.CapMap = {
      {Capability("lantnet-display-name"), {RawMessage{R"("Home \u0026 Lab")"}}},
      {Capability("service-host"), {RawMessage{R"({"svc:web":["100.100.1.1","fd7a:115c:a1e0::99"],"svc:db":["bad"]})"}}},
      {Capability("services/web"), {RawMessage{R"({"port":80})"}}},
      {Capability("services/empty"), {}},
  };
  // The expected suffix is the self name without its first label "self" and without its trailing
  // dot.
  EXPECT_EQ(nm.MeshDNSSuffix(), "mesh.example");
  // The capability value is a JSON string, so its escape is decoded into the plain "&" of the
  // expected name.
  EXPECT_EQ(nm.LantnetDisplayName(), "Home & Lab");

  // Only "services/"-prefixed capabilities that carry a value count. "services/empty" has none, so
  // one service remains, keyed without the prefix and holding the raw JSON text.
  auto services = nm.Services();
  ASSERT_EQ(services.size(), 1u);
  EXPECT_EQ(services.at("web").text, R"({"port":80})");

  auto vip = nm.GetVIPServiceIPMap();
  EXPECT_THAT(vip.at("svc:web"), ::testing::ElementsAre(A("100.100.1.1"), A("fd7a:115c:a1e0::99")));
  // An address that does not parse is dropped, but the service key stays with an empty list.
  EXPECT_TRUE(vip.at("svc:db").empty());
  auto inverse = nm.GetIPVIPServiceMap();
  // The inverse maps each parsed address to its service: two addresses from "svc:web" and none
  // from "svc:db", so two entries.
  EXPECT_EQ(inverse.size(), 2u);
  EXPECT_EQ(inverse.at(A("fd7a:115c:a1e0::99")), "svc:web");

  // A value of the wrong kind reads as absent.
  nm.SelfNode.CapMap = {{Capability("lantnet-display-name"), {RawMessage{"42"}}},
                        {Capability("service-host"), {RawMessage{"[1]"}}}};
  // "42" is not a JSON string and "[1]" is not an object, so both capabilities read as if they
  // were not there.
  EXPECT_EQ(nm.LantnetDisplayName(), "");
  EXPECT_TRUE(nm.GetVIPServiceIPMap().empty());
}

TEST(NetworkMap, PeerByIDAndSummary) {
  NetworkMap nm;
  // Peers are pushed in ascending ID order. The lookups probe a present ID (5), a gap between IDs
  // (4) and an ID past the last one (10).
  for (lantcfg::NodeID id : {2, 5, 9}) {
    auto n = std::make_shared<lantcfg::Node>();
    n->ID = id;
    n->Name = "p" + std::to_string(id) + ".mesh.";
    n->Endpoints = {AP("192.0.2.1:7")};
    nm.Peers.push_back(n);
  }
  EXPECT_EQ(nm.PeerByID(5)->ID, 5);
  EXPECT_EQ(nm.PeerByID(4), nullptr);
  EXPECT_EQ(nm.PeerByID(10), nullptr);
  // The summary starts with a fixed self prefix and then lists each peer's name and endpoints.
  std::string summary = nm.Concise();
  EXPECT_THAT(summary, ::testing::StartsWith("netmap: self: "));
  EXPECT_THAT(summary, ::testing::HasSubstr("p9.mesh."));
  EXPECT_THAT(summary, ::testing::HasSubstr("192.0.2.1:7"));
}

TEST(NodeMutation, ApplyAndName) {
  lantcfg::Node n;
  n.ID = 3;
  NodeMutation(NodeMutationZEZEHome{3, 7}).Apply(n);
  NodeMutation(NodeMutationEndpoints{3, {AP("192.0.2.1:1")}}).Apply(n);
  NodeMutation(NodeMutationOnline{3, true}).Apply(n);
  NodeMutation(NodeMutationLastSeen{3, util::Time::FromUnix(5)}).Apply(n);
  // Snapshot taken before the upsert and the remove. Apply ignores both kinds, so the node must
  // still equal it afterwards.
  lantcfg::Node before = n;
  NodeMutation(NodeMutationUpsert{lantcfg::Node()}).Apply(n);
  NodeMutation(NodeMutationRemove{3}).Apply(n);
  EXPECT_EQ(n, before);
  // The four field mutations applied before the snapshot are still in place.
  EXPECT_EQ(n.HomeZEZE, 7);
  EXPECT_EQ(n.Endpoints, std::vector{AP("192.0.2.1:1")});
  EXPECT_EQ(n.Online, true);
  EXPECT_EQ(n.LastSeen, util::Time::FromUnix(5));
  // The log name is the kind followed by the mutated node ID.
  EXPECT_EQ(NodeMutation(NodeMutationRemove{3}).String(), "remove(id=3)");
}

// Only NodeID is set, so every other field keeps its default and OnlyMutableFields holds unless a
// test sets one.
lantcfg::PeerChange Patch(lantcfg::NodeID id) {
  lantcfg::PeerChange pc;
  pc.NodeID = id;
  return pc;
}

TEST(MutationsFromMapResponse, Ordered) {
  const util::Time now = util::Time::FromUnix(1000);
  lantcfg::MapResponse r;
  r.PeersRemoved = {9};
  lantcfg::Node upsert;
  upsert.ID = 4;
  r.PeersChanged = {upsert};
  lantcfg::PeerChange pc = Patch(4);
  pc.ZEZERegion = 2;
  pc.Endpoints = {AP("192.0.2.1:1")};
  pc.Online = false;
  pc.LastSeen = util::Time::FromUnix(7);
  r.PeersChangedPatch = {pc};
  r.OnlineChange = {{1, true}, {4, true}};
  r.PeerSeenChange = {{1, true}, {2, false}};

  // Gathering order is removes, upserts, patch fields, OnlineChange, then PeerSeenChange. A stable
  // sort by ID then groups them per node.
  auto got = MutationsFromMapResponse(r, now);
  ASSERT_TRUE(got);
  // Node 1 gets online, then a last-seen stamped "now". Node 2 is absent because its seen flag is
  // false. Node 4 gets its upsert, the four patch fields and then OnlineChange's true. Node 9's
  // remove sorts last.
  std::vector<NodeMutation> want = {
      NodeMutationOnline{1, true},
      NodeMutationLastSeen{1, now},
      NodeMutationUpsert{upsert},
      NodeMutationZEZEHome{4, 2},
      NodeMutationEndpoints{4, {AP("192.0.2.1:1")}},
      NodeMutationOnline{4, false},
      NodeMutationLastSeen{4, util::Time::FromUnix(7)},
      NodeMutationOnline{4, true},
      NodeMutationRemove{9},
  };
  EXPECT_EQ(*got, want);
}

TEST(MutationsFromMapResponse, NotUsable) {
  using Change = std::function<void(lantcfg::MapResponse&)>;
  // Each case changes one field that lies outside the per-peer delta path, and every one must make
  // the result nothing.
  const std::vector<std::pair<const char*, Change>> cases = {
      {"node", [](auto& r) { r.Node = lantcfg::Node(); }},
      {"zeze_map", [](auto& r) { r.ZEZEMap = lantcfg::ZEZEMap(); }},
      {"dns", [](auto& r) { r.DNSConfig = lantcfg::DNSConfig(); }},
      {"domain", [](auto& r) { r.Domain = "d"; }},
      {"collect_services", [](auto& r) { r.CollectServices.Set(false); }},
      {"health", [](auto& r) { r.Health = {"x"}; }},
      {"display_messages", [](auto& r) { r.DisplayMessages = {{"*", std::nullopt}}; }},
      {"ssh_policy", [](auto& r) { r.SSHPolicy = RawMessage{"{}"}; }},
      {"lka", [](auto& r) { r.LKAInfo = lantcfg::LKAInfo(); }},
      {"audit_log", [](auto& r) { r.DomainDataPlaneAuditLogID = "a"; }},
      {"debug", [](auto& r) { r.Debug = lantcfg::Debug(); }},
      {"dial_plan", [](auto& r) { r.ControlDialPlan = lantcfg::ControlDialPlan(); }},
      {"client_version", [](auto& r) { r.ClientVersion = lantcfg::ClientVersion(); }},
      {"peers", [](auto& r) { r.Peers = {lantcfg::Node()}; }},
      {"auto_update", [](auto& r) { r.DeprecatedDefaultAutoUpdate.Set(true); }},
      {"patch_without_id", [](auto& r) { r.PeersChangedPatch = {Patch(0)}; }},
      {"patch_key", [](auto& r) {
         // A new key, a capability version, a key expiry or a capability map are patch fields no
         // mutation kind carries.
         auto pc = Patch(1);
         pc.Key = key::NewNode().Public();
         r.PeersChangedPatch = {pc};
       }},
      {"patch_cap", [](auto& r) {
         auto pc = Patch(1);
         pc.Cap = 3;
         r.PeersChangedPatch = {pc};
       }},
      {"patch_key_expiry", [](auto& r) {
         auto pc = Patch(1);
         pc.KeyExpiry = util::Time::FromUnix(1);
         r.PeersChangedPatch = {pc};
       }},
      {"patch_capmap", [](auto& r) {
         auto pc = Patch(1);
         pc.CapMap = {{"c", {}}};
         r.PeersChangedPatch = {pc};
       }},
  };
  for (const auto& [name, change] : cases) {
    lantcfg::MapResponse r;
    // Starts from a message that would otherwise yield one mutation, so only the changed field can
    // make it unusable.
    r.OnlineChange = {{1, true}};
    change(r);
    // The case name labels which change failed.
    EXPECT_FALSE(MutationsFromMapResponse(r, util::Time()).has_value()) << name;
  }
  // Nothing at all is usable and empty.
  auto empty = MutationsFromMapResponse(lantcfg::MapResponse(), util::Time());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

}  // namespace
}  // namespace netmap
