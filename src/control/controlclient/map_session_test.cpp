/*
 * Exercises MapSession through its synchronous core and once through its coroutine entry point,
 * with a RecordingUpdater as consumer. Each test feeds one or more MapResponses built from the
 * Peer, Self and FullMap helpers. It then checks three things: what the consumer was handed (full
 * maps, mutation lists, filters, profiles), what the session itself stores (Peer, PeerCount, a
 * fresh BuildNetworkMap), and the metric counts gathered by the fixture's CountMetric hook. The
 * fixture pins Now to kNow so LastSeen stamps compare exactly. UpgradeNode and PeerChangeDiff are
 * also checked directly with tables.
 */
#include "control/controlclient/map_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/jsoncodec/jsoncodec.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "types/netmap/capability.h"
#include "wgengine/filter/filter.h"

namespace controlclient {
namespace {

using lantcfg::MapResponse;
using lantcfg::Node;
using lantcfg::NodeID;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Literal parsers for test data; they dereference the parse result unchecked, so only well-formed
// literals may be passed.
util::netip::AddrPort AP(std::string_view s) { return *util::netip::AddrPort::Parse(s); }
util::netip::Prefix P(std::string_view s) { return *util::netip::Prefix::Parse(s); }

// The fixed clock given to session.Now; a PeerSeenChange of true stamps LastSeen with this value,
// which the seen test compares against.
const util::Time kNow = util::Time::FromUnix(1700000000);

Node Peer(NodeID id) {
  Node n;
  n.ID = id;
  n.StableID = "s" + std::to_string(id);
  n.Name = "peer" + std::to_string(id) + ".mesh.example.";
  n.User = 10 + id;
  n.Key = key::NewNode().Public();
  n.Addresses = {P("100.64.0." + std::to_string(id) + "/32")};
  n.Endpoints = {AP("192.0.2.1:41641")};
  n.HomeZEZE = 1;
  return n;
}

// The own node reuses Peer(1)'s shape, so it has ID 1 and StableID "s1", but with user 5. The
// first test relies on that user number to keep profile 5.
Node Self() {
  Node n = Peer(1);
  n.Name = "self.mesh.example.";
  n.User = 5;
  return n;
}

// A complete message: the own node plus the peers in the given order, which need not be sorted.
MapResponse FullMap(std::vector<NodeID> ids) {
  MapResponse r;
  r.Node = Self();
  for (NodeID id : ids) r.Peers.push_back(Peer(id));
  return r;
}

// Records what the session hands over; accepts the optional updates unless
// told otherwise.
class RecordingUpdater : public NetmapUpdater {
 public:
  // Tests clear these to make the consumer refuse an optional update; the session must then build
  // and hand over a full map instead.
  bool accept_delta = true;
  bool accept_filter = true;
  bool accept_profiles = true;
  std::vector<std::shared_ptr<const netmap::NetworkMap>> full;
  std::vector<std::vector<netmap::NodeMutation>> deltas;
  std::vector<std::vector<lantcfg::FilterRule>> filters;
  std::vector<std::map<lantcfg::UserID, lantcfg::UserProfile>> profiles;

  // Keeps every full map handed over, so tests can later check that an earlier map was left
  // untouched by newer messages.
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override { full.push_back(std::move(nm)); }
  // Records only what it accepts; the return value is what tells the session whether the delta
  // path succeeded.
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& m) override {
    if (accept_delta) deltas.push_back(m);
    return accept_delta;
  }
  bool UpdatePacketFilter(const std::vector<lantcfg::FilterRule>& rules, const netmap::CompiledFilter&) override {
    if (accept_filter) filters.push_back(rules);
    return accept_filter;
  }
  bool UpdateUserProfiles(const std::map<lantcfg::UserID, lantcfg::UserProfile>& p) override {
    if (accept_profiles) profiles.push_back(p);
    return accept_profiles;
  }
};

class MapSessionTest : public ::testing::Test {
 protected:
  // Relies on declaration order: knobs and updater are declared before session, so they are built
  // first and destroyed last, as the session's constructor requires.
  MapSessionTest() : session(&updater, &knobs, key::NewNode()) {
    session.Now = [] { return kNow; };
    // Counts events by name; reading an unseen name through operator[] yields 0, so tests can
    // assert counts of events that never fired.
    session.CountMetric = [this](std::string_view name) { metrics[std::string(name)]++; };
  }

  // Builds a new map from the session's current state rather than reading the last map handed
  // over, so it also reflects changes that went out as deltas.
  std::vector<NodeID> PeerIDs() const {
    std::vector<NodeID> ids;
    const auto nm = session.BuildNetworkMap();
    for (const auto& p : nm->Peers) ids.push_back(p->ID);
    return ids;
  }

  controlknobs::Knobs knobs;
  RecordingUpdater updater;
  MapSession session;
  std::map<std::string, int> metrics;
};

// Peers arrive as 30, 2, 17 and must come out sorted. Peer 2 has user 12, while peers 17 and 30
// (users 27 and 40) have no profile. So profile 99, which belongs to no node, must be dropped,
// leaving only 5 and 12.
TEST_F(MapSessionTest, FirstMessageBuildsFullSortedMap) {
  MapResponse r = FullMap({30, 2, 17});
  r.Domain = "mesh.example";
  r.UserProfiles = {{5, "self@example", "Self", "", {}}, {12, "p2@example", "P2", "", {}}, {99, "x", "X", "", {}}};
  session.ApplyMapResponse(r);

  ASSERT_EQ(updater.full.size(), 1u);
  const netmap::NetworkMap& nm = *updater.full[0];
  EXPECT_EQ(PeerIDs(), (std::vector<NodeID>{2, 17, 30}));
  EXPECT_EQ(nm.Peers[0]->ComputedName, "peer2");
  // Peer left AllowedIPs empty, so equality with Addresses shows UpgradeNode ran on stored
  // records.
  EXPECT_EQ(nm.Peers[0]->AllowedIPs, nm.Peers[0]->Addresses);  // upgraded
  EXPECT_EQ(nm.SelfNode.Name, "self.mesh.example.");
  EXPECT_EQ(nm.Domain, "mesh.example");
  EXPECT_FALSE(nm.Cached);
  // Only profiles of the own user and of the peers' users.
  std::vector<lantcfg::UserID> users;
  for (const auto& [id, p] : nm.UserProfiles) users.push_back(id);
  EXPECT_EQ(users, (std::vector<lantcfg::UserID>{5, 12}));
  EXPECT_EQ(metrics["controlclient_map_response_handled_full_rebuild"], 1);
}

// A sequence of deltas after a full map of peers 2, 3 and 4, and the peer IDs
// and delta/full counts that must follow.
struct DeltaCase {
  const char* name;
  std::function<void(MapResponse&)> delta;
  std::vector<NodeID> want_peers;
  size_t want_deltas;  // messages handed over as mutations
  size_t want_full;    // full maps after the first
};

// Runs every DeltaCase with the full fixture, one fresh session per case.
class MapSessionDeltaTest : public MapSessionTest, public ::testing::WithParamInterface<DeltaCase> {};

// The opening full map of peers 2, 3 and 4 always produces one full map; only what the delta
// message adds is compared with the case.
TEST_P(MapSessionDeltaTest, PeersAfterDelta) {
  const DeltaCase& c = GetParam();
  session.ApplyMapResponse(FullMap({2, 3, 4}));
  MapResponse delta;
  c.delta(delta);
  session.ApplyMapResponse(delta);
  EXPECT_EQ(PeerIDs(), c.want_peers);
  EXPECT_EQ(updater.deltas.size(), c.want_deltas);
  // Subtracts the full map produced by the opening message, so want_full counts only rebuilds
  // caused by the delta.
  EXPECT_EQ(updater.full.size() - 1, c.want_full);
}

// Taken together, removing or adding peers (even an unknown one) is a single delta. A full Peers
// list or a DNS config forces a rebuild, and an empty message produces neither a delta nor a full
// map.
INSTANTIATE_TEST_SUITE_P(
    Sequences, MapSessionDeltaTest,
    ::testing::Values(
        DeltaCase{"remove", [](MapResponse& r) { r.PeersRemoved = {3}; }, {2, 4}, 1, 0},
        DeltaCase{"remove_unknown", [](MapResponse& r) { r.PeersRemoved = {9}; }, {2, 3, 4}, 1, 0},
        DeltaCase{"add", [](MapResponse& r) { r.PeersChanged = {Peer(5)}; }, {2, 3, 4, 5}, 1, 0},
        DeltaCase{"patch_unknown_ignored",
                  [](MapResponse& r) {
                    // A patch for node 9, which the session does not hold, is still counted as one
                    // delta, yet no peer appears.
                    lantcfg::PeerChange pc;
                    pc.NodeID = 9;
                    pc.ZEZERegion = 3;
                    r.PeersChangedPatch = {pc};
                  },
                  {2, 3, 4}, 1, 0},
        DeltaCase{"full_peer_list_replaces", [](MapResponse& r) { r.Peers = {Peer(7), Peer(3)}; }, {3, 7}, 0, 1},
        DeltaCase{"full_list_ignores_delta_fields",
                  [](MapResponse& r) {
                    // When the message carries a complete Peers list, that list wins: PeersChanged
                    // and PeersRemoved are ignored, leaving only peer 2 and one rebuild.
                    r.Peers = {Peer(2)};
                    r.PeersChanged = {Peer(8)};
                    r.PeersRemoved = {2};
                  },
                  {2}, 0, 1},
        DeltaCase{"dns_forces_full", [](MapResponse& r) { r.DNSConfig = lantcfg::DNSConfig(); }, {2, 3, 4}, 0, 1},
        DeltaCase{"empty_message_is_handled", [](MapResponse&) {}, {2, 3, 4}, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The second message is identical in kind, but the knob set in between sends it down the full
// path; the knob is therefore read per message, not at construction.
TEST_F(MapSessionTest, OnlineChangeTakesDeltaPathUnlessKnobDisablesIt) {
  session.ApplyMapResponse(FullMap({2, 3}));
  MapResponse delta;
  delta.OnlineChange = {{3, true}};
  session.ApplyMapResponse(delta);
  ASSERT_EQ(updater.deltas.size(), 1u);
  EXPECT_THAT(updater.deltas[0], ElementsAre(netmap::NodeMutation(netmap::NodeMutationOnline{3, true})));
  // The mutation is also applied to the session's stored record, so later full maps carry it.
  EXPECT_EQ(session.Peer(3)->Online, true);

  knobs.DisableDeltaUpdates = true;
  delta.OnlineChange = {{3, false}};
  session.ApplyMapResponse(delta);
  EXPECT_EQ(updater.deltas.size(), 1u);
  ASSERT_EQ(updater.full.size(), 2u);
  EXPECT_EQ(updater.full[1]->PeerByID(3)->Online, false);
}

// Refusing the delta makes the session fall back to a full map that already includes the change.
TEST_F(MapSessionTest, ConsumerRefusingDeltasGetsFullMap) {
  updater.accept_delta = false;
  session.ApplyMapResponse(FullMap({2}));
  MapResponse delta;
  delta.OnlineChange = {{2, true}};
  session.ApplyMapResponse(delta);
  ASSERT_EQ(updater.full.size(), 2u);
  EXPECT_EQ(updater.full[1]->PeerByID(2)->Online, true);
}

TEST_F(MapSessionTest, PeersChangedIdenticalIsDroppedAndEndpointChangeBecomesPatch) {
  session.ApplyMapResponse(FullMap({2, 3}));
  // Copies of the stored, upgraded records. The unchanged copy diffs to an empty patch and is
  // dropped. The other differs only in Endpoints, so it becomes an endpoint patch and then a
  // NodeMutationEndpoints.
  Node same = *session.Peer(2);
  Node moved = *session.Peer(3);
  moved.Endpoints = {AP("198.51.100.7:9")};
  MapResponse delta;
  delta.PeersChanged = {same, moved};
  session.ApplyMapResponse(delta);

  EXPECT_EQ(metrics["controlclient_patchified_peer_equal"], 1);
  EXPECT_EQ(metrics["controlclient_patchified_peer"], 1);
  EXPECT_EQ(metrics["controlclient_patch_endpoints"], 1);
  ASSERT_EQ(updater.deltas.size(), 1u);
  EXPECT_THAT(updater.deltas[0],
              ElementsAre(netmap::NodeMutation(netmap::NodeMutationEndpoints{3, {AP("198.51.100.7:9")}})));
  EXPECT_EQ(session.Peer(3)->Endpoints, moved.Endpoints);
}

// A new Name is not expressible as a patch, so the record goes over whole as an upsert, with
// ComputedName recomputed from the new name.
TEST_F(MapSessionTest, PeersChangedWithNewNameStaysUpsert) {
  session.ApplyMapResponse(FullMap({2}));
  Node renamed = *session.Peer(2);
  renamed.Name = "other.mesh.example.";
  MapResponse delta;
  delta.PeersChanged = {renamed};
  session.ApplyMapResponse(delta);
  ASSERT_EQ(updater.deltas.size(), 1u);
  ASSERT_EQ(updater.deltas[0].size(), 1u);
  const auto* up = updater.deltas[0][0].As<netmap::NodeMutationUpsert>();
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->Node.Name, "other.mesh.example.");
  EXPECT_EQ(up->Node.ComputedName, "other");
  EXPECT_EQ(session.Peer(2)->Name, "other.mesh.example.");
}

TEST_F(MapSessionTest, ClearingHomeRelayOrEndpointsIsNotLostInAPatch) {
  // A patch cannot carry a change to zero; the replacement must survive.
  session.ApplyMapResponse(FullMap({2}));
  Node cleared = *session.Peer(2);
  // A patch cannot say "zero", so PeerChangeDiff refuses cleared HomeZEZE or Endpoints and the
  // whole record is upserted, keeping the cleared values.
  cleared.HomeZEZE = 0;
  cleared.Endpoints.clear();
  MapResponse delta;
  delta.PeersChanged = {cleared};
  session.ApplyMapResponse(delta);
  EXPECT_EQ(session.Peer(2)->HomeZEZE, 0);
  EXPECT_THAT(session.Peer(2)->Endpoints, IsEmpty());
  ASSERT_EQ(updater.deltas.size(), 1u);
  EXPECT_NE(updater.deltas[0][0].As<netmap::NodeMutationUpsert>(), nullptr);
}

TEST_F(MapSessionTest, PeerSeenFalseClearsLastSeenWithoutMutation) {
  session.ApplyMapResponse(FullMap({2, 3}));
  MapResponse seen;
  // Two seen flags in one message give a single delta of two mutations, and each stored LastSeen
  // becomes kNow.
  seen.PeerSeenChange = {{2, true}, {3, true}};
  session.ApplyMapResponse(seen);
  EXPECT_EQ(session.Peer(2)->LastSeen, kNow);
  ASSERT_EQ(updater.deltas.size(), 1u);
  EXPECT_EQ(updater.deltas[0].size(), 2u);

  MapResponse unseen;
  // A false flag only clears the stored LastSeen: the message counts as handled but neither a
  // delta nor a full map is handed over.
  unseen.PeerSeenChange = {{2, false}};
  session.ApplyMapResponse(unseen);
  EXPECT_FALSE(session.Peer(2)->LastSeen.has_value());
  EXPECT_EQ(updater.deltas.size(), 1u);  // handled, but nothing to hand over
  EXPECT_EQ(updater.full.size(), 1u);
}

TEST_F(MapSessionTest, PatchesApplyToStoredCopyOnly) {
  session.ApplyMapResponse(FullMap({2}));
  // Holds the view taken before the patch; because stored records are never changed in place, this
  // view must still show the old values afterwards.
  netmap::NodeView before = session.Peer(2);
  lantcfg::PeerChange pc;
  pc.NodeID = 2;
  pc.Cap = 140;
  // Cap, DiscoKey and KeyExpiry have no mutation form, so this patch must lead to a full map
  // carrying all three.
  pc.DiscoKey = key::DiscoPublic::FromRaw(std::array<uint8_t, 32>{7});
  pc.KeyExpiry = util::Time::FromUnix(1900000000);
  MapResponse delta;
  delta.PeersChangedPatch = {pc};
  session.ApplyMapResponse(delta);
  // Not expressible as mutations: a full map, with the patch applied.
  ASSERT_EQ(updater.full.size(), 2u);
  const Node& after = *updater.full[1]->PeerByID(2);
  EXPECT_EQ(after.Cap, 140);
  EXPECT_EQ(after.DiscoKey, pc.DiscoKey);
  EXPECT_EQ(after.KeyExpiry, *pc.KeyExpiry);
  // The record handed out with the first map is unchanged.
  EXPECT_EQ(before->Cap, 0);
  EXPECT_EQ(updater.full[0]->PeerByID(2)->Cap, 0);
}

TEST_F(MapSessionTest, UserProfilesOfUpsertedPeersGoToConsumer) {
  MapResponse first = FullMap({2});
  // User 15 is Peer(5)'s user (10 + 5), so this profile is the one the later upsert of peer 5
  // needs.
  first.UserProfiles = {{15, "p5@example", "P5", "", {}}};
  session.ApplyMapResponse(first);
  // Forgets the profiles offered with the full message, so the next assertion sees only what the
  // delta offered.
  updater.profiles.clear();  // the full message offered its own profiles too
  MapResponse delta;
  delta.PeersChanged = {Peer(5)};
  session.ApplyMapResponse(delta);
  ASSERT_EQ(updater.profiles.size(), 1u);
  EXPECT_EQ(updater.profiles[0].begin()->second.LoginName, "p5@example");
  ASSERT_EQ(updater.deltas.size(), 1u);

  // With profiles refused, peer 6 (given user 15) cannot go out as a delta either. No delta is
  // recorded, and the fallback full map must still contain profile 15.
  updater.accept_profiles = false;
  Node p6 = Peer(6);
  p6.User = 15;
  delta.PeersChanged = {p6};
  session.ApplyMapResponse(delta);
  EXPECT_EQ(updater.deltas.size(), 1u);
  ASSERT_EQ(updater.full.size(), 2u);
  EXPECT_TRUE(updater.full[1]->UserProfiles.contains(15));
}

TEST_F(MapSessionTest, NamedPacketFilters) {
  std::vector<std::vector<lantcfg::FilterRule>> compiled_inputs;
  // Stub compiler that records its input and returns the rule count as the compiled form, so the
  // map's PacketFilter shows how many rules were compiled.
  session.CompilePacketFilter = [&](const std::vector<lantcfg::FilterRule>& rules) {
    compiled_inputs.push_back(rules);
    return CompiledPacketFilter{std::any(static_cast<int>(rules.size())), {}};
  };
  auto rule = [](std::string src) {
    lantcfg::FilterRule r;
    r.SrcIPs = {std::move(src)};
    return r;
  };
  auto srcs = [](const std::vector<lantcfg::FilterRule>& rules) {
    std::vector<std::string> out;
    for (const auto& r : rules) out.push_back(r.SrcIPs[0]);
    return out;
  };

  MapResponse first = FullMap({2});
  first.PacketFilter = std::vector<lantcfg::FilterRule>{rule("base")};
  first.PacketFilters = {{"zz", std::vector{rule("zz")}}, {"aa", std::vector{rule("aa")}}};
  session.ApplyMapResponse(first);
  // The base rule and both named sets are merged into one list in the order aa, base, zz; the stub
  // saw all three rules.
  EXPECT_EQ(srcs(updater.full[0]->PacketFilterRules), (std::vector<std::string>{"aa", "base", "zz"}));
  EXPECT_EQ(std::any_cast<int>(updater.full[0]->PacketFilter), 3);
  updater.filters.clear();  // the full message offered its filter too

  // A filter-only message takes the delta path through UpdatePacketFilter.
  MapResponse drop;
  // A named entry with no rules removes that set; a message carrying only filters then reaches the
  // consumer through UpdatePacketFilter, not a full map.
  drop.PacketFilters = {{"zz", std::nullopt}};
  session.ApplyMapResponse(drop);
  ASSERT_EQ(updater.filters.size(), 1u);
  EXPECT_EQ(srcs(updater.filters[0]), (std::vector<std::string>{"aa", "base"}));
  EXPECT_EQ(updater.full.size(), 1u);

  MapResponse reset;
  // The "*" entry with no rules clears what was held before, base rules included, and then "new"
  // is added. With the filter refused, a full map carries just that rule.
  reset.PacketFilters = {{"*", std::nullopt}, {"new", std::vector{rule("new")}}};
  updater.accept_filter = false;
  session.ApplyMapResponse(reset);
  ASSERT_EQ(updater.full.size(), 2u);
  EXPECT_EQ(srcs(updater.full[1]->PacketFilterRules), (std::vector<std::string>{"new"}));
  // One compilation per filter-changing message so far: the first message, the drop and the reset.
  EXPECT_EQ(compiled_inputs.size(), 3u);

  // An empty base filter from the server clears the base rules; it is not
  // mistaken for a message without a filter, which would keep them in force.
  updater.accept_filter = true;
  updater.filters.clear();
  MapResponse base_again;
  base_again.PacketFilter = std::vector<lantcfg::FilterRule>{rule("base")};
  session.ApplyMapResponse(base_again);
  // Decoded from JSON so PacketFilter holds an empty list rather than nothing; the guard below
  // confirms that before the message is applied.
  auto cleared = util::jsoncodec::Unmarshal<MapResponse>(R"({"PacketFilter": []})");
  ASSERT_TRUE(cleared && cleared->PacketFilter && cleared->PacketFilter->empty());
  session.ApplyMapResponse(*cleared);
  ASSERT_EQ(updater.filters.size(), 2u);
  EXPECT_EQ(srcs(updater.filters[0]), (std::vector<std::string>{"base", "new"}));
  EXPECT_EQ(srcs(updater.filters[1]), (std::vector<std::string>{"new"}));
  // Re-encoding keeps the empty array, so the distinction between "no filter" and "empty filter"
  // survives a round trip.
  EXPECT_EQ(util::jsoncodec::Marshal(*cleared), R"({"PacketFilter":[]})");
}

// By default the session compiles the rules with the filter's compiler: the
// map carries the matches beside the rules, and a bad entry is logged while
// the rest still apply.
TEST_F(MapSessionTest, CompilesPacketFilterWithTheFilterCompiler) {
  // Uses the real filter compiler, whose error is logged while its partial result is still stored.
  session.CompilePacketFilter = [](const std::vector<lantcfg::FilterRule>& rules) {
    auto [compiled, err] = filter::CompileForNetworkMap(rules);
    return CompiledPacketFilter{std::move(compiled), err};
  };
  std::vector<std::string> lines;
  session.Logf = util::Logf([&](std::string_view l) { lines.emplace_back(l); });
  lantcfg::FilterRule rule;
  // The second source has bits set past its prefix length, so it must be rejected with the logged
  // line checked below, while the first source still compiles.
  rule.SrcIPs = {"100.64.0.0/10", "10.0.0.1/24"};
  lantcfg::NetPortRange dst;
  dst.IP = "*";
  // A single-port range 22..22 to any destination, expected to expand to both the IPv4 and IPv6
  // wildcard prefixes.
  dst.Ports = {22, 22};
  rule.DstPorts = {dst};
  MapResponse first = FullMap({2});
  first.PacketFilter = std::vector<lantcfg::FilterRule>{rule};
  session.ApplyMapResponse(first);
  ASSERT_EQ(updater.full.size(), 1u);
  const auto& matches = filter::MatchesOf(updater.full[0]->PacketFilter);
  ASSERT_EQ(matches.size(), 1u);
  EXPECT_EQ(matches[0].String(), "[TCP UDP ICMPv4 ICMPv6]100.64.0.0/10=>[0.0.0.0/0:22,::/0:22]");
  EXPECT_EQ(updater.full[0]->PacketFilterRules.size(), 1u);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "parsePacketFilter: 10.0.0.1/24 contains non-network bits set"),
            lines.end());
}

TEST_F(MapSessionTest, RelayMapMerge) {
  auto region = [](int id) {
    lantcfg::ZEZERegion r;
    r.RegionID = id;
    r.RegionCode = "r" + std::to_string(id);
    return r;
  };
  MapResponse first = FullMap({});
  lantcfg::ZEZEMap zm;
  // Region 3 is present but null; the stored map keeps only regions 1 and 2.
  zm.Regions = {{1, region(1)}, {2, region(2)}, {3, std::nullopt}};
  zm.OmitDefaultRegions = true;
  zm.HomeParams = lantcfg::ZEZEHomeParams{{{1, 0.5}}};
  first.ZEZEMap = zm;
  session.ApplyMapResponse(first);
  ASSERT_TRUE(session.LastZEZEMap());
  EXPECT_EQ(session.LastZEZEMap()->Regions.size(), 2u);  // the null region is gone

  // No regions and home parameters without scores: the previous ones stay.
  MapResponse keep;
  // An empty map with home parameters lacking scores must change nothing: regions,
  // OmitDefaultRegions and the score for region 1 all persist.
  keep.ZEZEMap = lantcfg::ZEZEMap();
  keep.ZEZEMap->HomeParams = lantcfg::ZEZEHomeParams();
  session.ApplyMapResponse(keep);
  const lantcfg::ZEZEMap& kept = *updater.full.back()->ZEZEMap;
  EXPECT_EQ(kept.Regions.size(), 2u);
  EXPECT_TRUE(kept.OmitDefaultRegions);
  ASSERT_TRUE(kept.HomeParams);
  EXPECT_EQ(kept.HomeParams->RegionScore.at(1), 0.5);

  // New regions replace the old set; absent home parameters are kept.
  MapResponse replace;
  replace.ZEZEMap = lantcfg::ZEZEMap();
  // A non-empty region set replaces the old one outright and OmitDefaultRegions follows the new
  // message, while the absent home parameters are kept.
  replace.ZEZEMap->Regions = {{9, region(9)}};
  session.ApplyMapResponse(replace);
  const lantcfg::ZEZEMap& replaced = *updater.full.back()->ZEZEMap;
  EXPECT_EQ(replaced.Regions.size(), 1u);
  EXPECT_TRUE(replaced.Regions.contains(9));
  EXPECT_FALSE(replaced.OmitDefaultRegions);
  EXPECT_EQ(replaced.HomeParams->RegionScore.at(1), 0.5);
}

TEST_F(MapSessionTest, DisplayMessagesAndHealth) {
  MapResponse first = FullMap({});
  first.Health = std::vector<std::string>{"disk full"};
  session.ApplyMapResponse(first);
  ASSERT_EQ(updater.full[0]->DisplayMessages.size(), 1u);
  // A health line becomes a display message with a fixed title, "medium" severity, and its text
  // appended to a fixed sentence.
  const auto& [id, msg] = *updater.full[0]->DisplayMessages.begin();
  // The key holds the SHA-256 of "disk full".
  EXPECT_EQ(id, "health-8c96d76f620269be0f4cbc27e6cb594426729e32474260ef82eb6fc24b2cba2f");
  EXPECT_EQ(msg.Title, "Coordination server reports an issue");
  EXPECT_EQ(msg.Severity, "medium");
  EXPECT_EQ(msg.Text, "The coordination server is reporting a health issue: disk full");

  // Stored messages take the place of health messages.
  lantcfg::DisplayMessage dm;
  dm.Title = "T";
  MapResponse add;
  add.DisplayMessages = {{"a", dm}, {"b", dm}};
  session.ApplyMapResponse(add);
  EXPECT_EQ(updater.full.back()->DisplayMessages.size(), 2u);

  MapResponse remove;
  remove.DisplayMessages = {{"a", std::nullopt}};
  session.ApplyMapResponse(remove);
  EXPECT_EQ(updater.full.back()->DisplayMessages.size(), 1u);

  MapResponse clear;
  // Clearing with "*" happens before "c" is added in the same message, so only "c" remains.
  clear.DisplayMessages = {{"*", std::nullopt}, {"c", dm}};
  session.ApplyMapResponse(clear);
  ASSERT_EQ(updater.full.back()->DisplayMessages.size(), 1u);
  EXPECT_TRUE(updater.full.back()->DisplayMessages.contains("c"));
}

TEST_F(MapSessionTest, SelfNodeCapabilitiesSetKnobsAndAllCaps) {
  MapResponse r = FullMap({});
  // Capabilities and CapMap of the own node set knobs as a side effect, and both sources also
  // appear in the map's HasCap.
  r.Node->Capabilities = {netmap::Capability("disable-delta-updates")};
  r.Node->CapMap = {{netmap::Capability("one-cgnat?v=false"), {}}};
  int self_changed = 0;
  session.OnSelfNodeChanged = [&](const netmap::NetworkMap& nm) {
    self_changed++;
    EXPECT_EQ(nm.SelfNode.StableID, "s1");
  };
  session.ApplyMapResponse(r);
  EXPECT_TRUE(knobs.DisableDeltaUpdates);
  EXPECT_EQ(knobs.OneCGNAT(), opt::Bool(false));
  EXPECT_TRUE(updater.full[0]->HasCap(netmap::Capability("disable-delta-updates")));
  EXPECT_TRUE(updater.full[0]->HasCap(netmap::Capability("one-cgnat?v=false")));
  EXPECT_EQ(self_changed, 1);

  // A later own node without them turns them off again.
  session.ApplyMapResponse(FullMap({}));
  EXPECT_FALSE(knobs.DisableDeltaUpdates);
  EXPECT_TRUE(knobs.OneCGNAT().IsZero());
  EXPECT_EQ(self_changed, 2);
}

TEST_F(MapSessionTest, NetworkLockHead) {
  struct Case {
    std::optional<lantcfg::LKAInfo> info;
    bool want_enabled;
    uint8_t want_first_byte;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, 0},
      {lantcfg::LKAInfo{"", false}, true, 0},
      {lantcfg::LKAInfo{"", true}, false, 0},
      // 32 bytes of 0xff and of 0x08 in unpadded base32.
      {lantcfg::LKAInfo{std::string(51, '7') + "Q", false}, true, 0xff},
      {lantcfg::LKAInfo{"BAEAQCAIBAEAQCAIBAEAQCAIBAEAQCAIBAEAQCAIBAEAQCAIBAEA", false}, true, 0x08},
      {lantcfg::LKAInfo{"not-base32", false}, false, 0},
  };
  for (const Case& c : cases) {
    // A fresh session per case, with null knobs as the constructor allows; the shared updater's
    // last full map is therefore this case's.
    MapSession s(&updater, nullptr, key::NewNode());
    MapResponse r = FullMap({});
    r.LKAInfo = c.info;
    s.ApplyMapResponse(r);
    const netmap::NetworkMap& nm = *updater.full.back();
    EXPECT_EQ(nm.LKAEnabled, c.want_enabled) << (c.info ? c.info->Head : "none");
    // Checks the last and first byte of the decoded head. Absent or undecodable input leaves the
    // head zeroed; the disable flag turns LKAEnabled off even with an empty head.
    EXPECT_EQ(nm.LKAHead[31], c.want_first_byte);
    EXPECT_EQ(nm.LKAHead[0], c.want_first_byte);
  }
}

TEST_F(MapSessionTest, DebugHandlerRunsFirstAndItsErrorEndsThePoll) {
  boost::asio::io_context io;
  util::Context ctx = util::Context::Background(io.get_executor());
  session.OnDebug = [](const util::Context&, lantcfg::Debug d) -> boost::asio::awaitable<util::Error> {
    if (d.Exit) co_return util::Error::New("exit requested");
    co_return util::Error();
  };
  // Spawns the coroutine, restarts the io_context (it stops after each run), and runs it until the
  // future is ready; get returns the session's error.
  auto run = [&](MapResponse r) {
    auto fut = boost::asio::co_spawn(io, session.HandleNonKeepAliveMapResponse(ctx, std::move(r)),
                                     boost::asio::use_future);
    io.restart();
    io.run();
    return fut.get();
  };
  MapResponse ok = FullMap({2});
  ok.Debug = lantcfg::Debug{};
  EXPECT_FALSE(run(ok));
  EXPECT_EQ(updater.full.size(), 1u);

  MapResponse exit = FullMap({2, 3});
  // The handler fails this Debug instruction. The error comes back from
  // HandleNonKeepAliveMapResponse and the rest of the message is skipped, so PeerCount stays at
  // the previous message's one peer.
  exit.Debug = lantcfg::Debug{0, false, 1};
  EXPECT_EQ(run(exit).Message(), "exit requested");
  EXPECT_EQ(session.PeerCount(), 1u);  // not applied

  // After Close, the entry point fails with ErrClosed and applies nothing.
  session.Close();
  EXPECT_TRUE(run(FullMap({2})).Is(util::ErrClosed()));
}

TEST(UpgradeNode, Table) {
  struct Case {
    const char* name;
    std::string legacy;
    int home;
    bool unsigned_only;
    std::vector<util::netip::Prefix> allowed;
    int want_home;
    std::vector<util::netip::Prefix> want_allowed;
  };
  const auto addrs = std::vector{P("100.64.0.2/32")};
  const auto routes = std::vector{P("100.64.0.2/32"), P("10.0.0.0/8")};
  const std::vector<Case> cases = {
      {"legacy_sets_home", "127.3.3.40:7", 0, false, routes, 7, routes},
      {"legacy_keeps_home", "127.3.3.40:7", 3, false, routes, 3, routes},
      {"legacy_other_host", "127.0.0.1:7", 0, false, routes, 0, routes},
      {"legacy_not_a_port", "127.3.3.40:x", 0, false, routes, 0, routes},
      {"no_allowed_ips", "", 2, false, {}, 2, addrs},
      {"unsigned_peerapi_only", "", 2, true, routes, 2, addrs},
  };
  // The table expects four things. A legacy string sets HomeZEZE only from the expected host with
  // a numeric port, and only when no home relay is set. Empty AllowedIPs default to Addresses.
  // UnsignedPeerAPIOnly replaces AllowedIPs with Addresses. The legacy string is always emptied.
  for (const Case& c : cases) {
    Node n;
    n.Addresses = addrs;
    n.AllowedIPs = c.allowed;
    n.LegacyZEZEString = c.legacy;
    n.HomeZEZE = c.home;
    n.UnsignedPeerAPIOnly = c.unsigned_only;
    UpgradeNode(n);
    EXPECT_EQ(n.HomeZEZE, c.want_home) << c.name;
    EXPECT_EQ(n.AllowedIPs, c.want_allowed) << c.name;
    EXPECT_TRUE(n.LegacyZEZEString.empty()) << c.name;
  }
}

TEST(PeerChangeDiff, FieldByField) {
  Node base = Peer(4);
  base.Online = true;
  base.LastSeen = kNow;
  base.CapMap = {{"c", {lantcfg::RawMessage{"1"}}}};
  // PeerChangeDiff requires both sides upgraded; each changed copy inherits this upgraded state
  // from base.
  UpgradeNode(base);

  struct Case {
    const char* name;
    std::function<void(Node&)> change;
    const char* want_miss;  // null: a patch
    std::function<void(lantcfg::PeerChange&)> want_patch;
  };
  auto none = [](lantcfg::PeerChange&) {};
  const std::vector<Case> cases = {
      {"equal", [](Node&) {}, nullptr, none},
      {"ignored_fields",
       [](Node& n) {
         n.ComputedName = "x";
         n.DataPlaneAuditLogID = "y";
         n.Capabilities = {"z"};
       },
       nullptr, none},
      {"name", [](Node& n) { n.Name = "x."; }, "Name", none},
      {"addresses", [](Node& n) { n.Addresses.clear(); }, "Addresses", none},
      {"hostinfo_one_side", [](Node& n) { n.Hostinfo = lantcfg::Hostinfo(); }, "Hostinfo", none},
      {"masq_addr", [](Node& n) { n.SelfNodeV4MasqAddrForThisPeer = *util::netip::Addr::Parse("100.64.9.9"); },
       "SelfNodeV4MasqAddrForThisPeer", none},
      {"endpoints", [](Node& n) { n.Endpoints = {AP("192.0.2.9:1")}; }, nullptr,
       [](lantcfg::PeerChange& pc) { pc.Endpoints = {AP("192.0.2.9:1")}; }},
      {"endpoints_port_only", [](Node& n) { n.Endpoints = {AP("192.0.2.1:2")}; }, nullptr,
       [](lantcfg::PeerChange& pc) { pc.Endpoints = {AP("192.0.2.1:2")}; }},
      {"endpoints_cleared", [](Node& n) { n.Endpoints.clear(); }, "Endpoints", none},
      {"home", [](Node& n) { n.HomeZEZE = 5; }, nullptr, [](lantcfg::PeerChange& pc) { pc.ZEZERegion = 5; }},
      {"home_cleared", [](Node& n) { n.HomeZEZE = 0; }, "HomeZEZE", none},
      {"cap", [](Node& n) { n.Cap = 9; }, nullptr, [](lantcfg::PeerChange& pc) { pc.Cap = 9; }},
      {"key_expiry", [](Node& n) { n.KeyExpiry = kNow; }, nullptr,
       [](lantcfg::PeerChange& pc) { pc.KeyExpiry = kNow; }},
      {"capmap_value", [](Node& n) { n.CapMap["c"] = {lantcfg::RawMessage{"2"}}; }, nullptr,
       [](lantcfg::PeerChange& pc) { pc.CapMap = {{"c", {lantcfg::RawMessage{"2"}}}}; }},
      {"capmap_cleared", [](Node& n) { n.CapMap.clear(); }, "CapMap", none},
      {"online", [](Node& n) { n.Online = false; }, nullptr, [](lantcfg::PeerChange& pc) { pc.Online = false; }},
      {"online_unknown", [](Node& n) { n.Online.reset(); }, nullptr, none},
      {"last_seen_unknown", [](Node& n) { n.LastSeen.reset(); }, nullptr, none},
      {"legacy_relay", [](Node& n) { n.LegacyZEZEString = "127.3.3.40:1"; }, "LegacyZEZEString", none},
  };
  for (const Case& c : cases) {
    // Each case changes one aspect of a copy of base. A miss must give no patch and name the first
    // field that rules it out. A hit must equal a PeerChange for node 4 with exactly the listed
    // fields, and unset Online or LastSeen and the ignored fields add nothing.
    Node changed = base;
    c.change(changed);
    PeerChangeDiffResult got = PeerChangeDiff(base, changed);
    if (c.want_miss) {
      EXPECT_FALSE(got.patch) << c.name;
      EXPECT_EQ(got.miss_reason, c.want_miss) << c.name;
      continue;
    }
    ASSERT_TRUE(got.patch) << c.name << " missed on " << got.miss_reason;
    lantcfg::PeerChange want;
    want.NodeID = 4;
    c.want_patch(want);
    EXPECT_EQ(*got.patch, want) << c.name;
  }
}

}  // namespace
}  // namespace controlclient
