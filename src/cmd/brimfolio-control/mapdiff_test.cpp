/*
 * Tests AddPeerDeltas on single-field changes and on new and removed peers, and checks the framing
 * round trip of the map stream. Each case of EachKindOfChange changes a copy of one fixed peer. It
 * then either compares the delta's JSON encoding or, where no patch can express the change, checks
 * that the whole record is sent.
 */
#include "cmd/brimfolio-control/mapdiff.h"

#include <gtest/gtest.h>

#include "cmd/brimfolio-control/mapframe.h"
#include "util/jsoncodec/jsoncodec.h"

namespace controlserver {
namespace {

// A peer with endpoints, node and disco keys, a home relay and an online state of false; the keys
// are freshly generated for each call.
lantcfg::Node Peer(lantcfg::NodeID id) {
  lantcfg::Node n;
  n.ID = id;
  n.Name = "peer" + std::to_string(id) + ".mesh.test.";
  n.Key = key::NewNode().Public();
  n.DiscoKey = key::NewDisco().Public();
  n.Endpoints = {*util::netip::AddrPort::Parse("192.0.2.1:41641")};
  n.HomeZEZE = 1;
  n.Online = false;
  return n;
}

TEST(AddPeerDeltas, EachKindOfChange) {
  const lantcfg::Node base = Peer(1);
  auto ep2 = *util::netip::AddrPort::Parse("198.51.100.7:1234");
  struct Case {
    const char* name;
    std::function<void(lantcfg::Node&)> change;
    const char* want;  // JSON of the delta
  } cases[] = {
      {"unchanged", [](lantcfg::Node&) {}, "{}"},
      {"endpoints", [&](lantcfg::Node& n) { n.Endpoints.push_back(ep2); },
       R"({"PeersChangedPatch":[{"NodeID":1,"Endpoints":["192.0.2.1:41641","198.51.100.7:1234"]}]})"},
      {"home relay", [](lantcfg::Node& n) { n.HomeZEZE = 7; }, R"({"PeersChangedPatch":[{"NodeID":1,"ZEZERegion":7}]})"},
      {"online", [](lantcfg::Node& n) { n.Online = true; }, R"({"OnlineChange":{"1":true}})"},
      {"name", [](lantcfg::Node& n) { n.Name = "renamed.mesh.test."; }, nullptr},
      {"endpoints cleared", [](lantcfg::Node& n) { n.Endpoints.clear(); }, nullptr},
      {"home relay cleared", [](lantcfg::Node& n) { n.HomeZEZE = 0; }, nullptr},
  };
  // Each case starts from the same base, so only its own change shows in the delta.
  for (const auto& c : cases) {
    lantcfg::Node after = base;
    c.change(after);
    lantcfg::MapResponse m;
    AddPeerDeltas({{1, base}}, {{1, after}}, m);
    // A null `want` marks a change that only a whole record can carry.
    if (c.want) {
      EXPECT_EQ(util::jsoncodec::Marshal(m), c.want) << c.name;
    } else {
      // Not expressible as a patch: the whole record goes out.
      ASSERT_EQ(m.PeersChanged.size(), 1u) << c.name;
      EXPECT_EQ(m.PeersChanged[0], after) << c.name;
      EXPECT_TRUE(m.PeersChangedPatch.empty()) << c.name;
    }
  }
}

TEST(AddPeerDeltas, NewAndRemovedPeers) {
  lantcfg::Node one = Peer(1), two = Peer(2), three = Peer(3);
  lantcfg::MapResponse m;
  // Peer 1 is gone, peer 2 is unchanged and peer 3 is new. The result is one removal, one whole
  // record, and nothing for peer 2.
  AddPeerDeltas({{1, one}, {2, two}}, {{2, two}, {3, three}}, m);
  EXPECT_EQ(m.PeersRemoved, std::vector<lantcfg::NodeID>{1});
  ASSERT_EQ(m.PeersChanged.size(), 1u);
  EXPECT_EQ(m.PeersChanged[0].ID, 3);
}

TEST(MapFrame, RoundTripsWithAndWithoutCompression) {
  const std::string json = R"({"KeepAlive":true})";
  // Two messages sent back to back check that `consumed` stops exactly at the end of the first
  // frame, both plain and compressed.
  for (bool compress : {false, true}) {
    std::string framed = FrameMapMessage(json, compress) + FrameMapMessage("{}", compress);
    auto first = UnframeMapMessage(framed, compress);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(first->json, json);
    auto second = UnframeMapMessage(std::string_view(framed).substr(first->consumed), compress);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->json, "{}");
    EXPECT_EQ(first->consumed + second->consumed, framed.size());
  }
  // The length is little-endian: 18 bytes of plain JSON.
  EXPECT_EQ(FrameMapMessage(json, false).substr(0, 4), std::string("\x12\0\0\0", 4));
  // A header claiming 5 bytes with only 3 following is refused.
  EXPECT_FALSE(UnframeMapMessage(std::string("\x05\0\0\0abc", 7), false));
}

}  // namespace
}  // namespace controlserver
