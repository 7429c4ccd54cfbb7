// Two sockets with a WireGuard device each, on one loop, reach each other
// only through the control server's relay on loopback.
#include <algorithm>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "testing/co_assert.h"
#include "testing/loop.h"
#include "wgengine/magicsock/testing/relay.h"

namespace magicsock {
namespace {

using namespace std::chrono_literals;
using brimtest::RunLoop;
using brimtest::Sleep;

constexpr int kRegion = testing::TwoNodes::kRegion;

using testing::LoopbackRelay;
using testing::MeshNode;

using testing::TwoNodes;
using testing::WaitFor;

TEST(RelayPathTest, WireGuardHandshakeAndPacketsBothWaysOverTheRelay) {
  ASSERT_TRUE(testing::kPlainHTTPRelays);
  RunLoop(
      [](asio::io_context& io) -> asio::awaitable<void> {
        TwoNodes t(io);
        auto& a = t.a;
        auto& b = t.b;
        lantcfg::ZEZEMap none;
        bool started = co_await t.Start(io, std::move(none));
        CO_ASSERT_TRUE(started);
        // Each node picks the only region as home and connects to it.
        bool up = co_await t.Connect(kRegion);
        CO_ASSERT_TRUE(up);
        EXPECT_EQ(a.conn->HomeZEZE(), kRegion);
        EXPECT_EQ(a.conn->ZEZEs(), 1);
        EXPECT_EQ(b.conn->ZEZEs(), 1);

        a.dev->SendPacket(testing::IPv4Packet(a.ip, b.ip, "hello from a"));
        bool gotAB = co_await WaitFor([&] { return !b.inbound.empty(); });
        EXPECT_TRUE(gotAB) << "a's packet did not reach b";
        b.dev->SendPacket(testing::IPv4Packet(b.ip, a.ip, "hello from b"));
        bool gotBA = co_await WaitFor([&] { return !a.inbound.empty(); });
        EXPECT_TRUE(gotBA) << "b's packet did not reach a";
        if (gotAB) {
          EXPECT_EQ(b.inbound.front(), "hello from a");
        }
        if (gotBA) {
          EXPECT_EQ(a.inbound.front(), "hello from b");
        }
        auto stats = a.dev->Stats(b.key.Public().Raw());
        EXPECT_TRUE(stats && !stats->last_handshake.IsZero()) << "no completed handshake";

        // The traffic went through the relay and is counted there.
        const auto values = a.conn->PathMetricsOf().Values();
        EXPECT_GT(values.at("lanternixd_outbound_packets_total{path=\"zeze\"}"), 0);
        EXPECT_GT(values.at("lanternixd_inbound_packets_total{path=\"zeze\"}"), 0);
        EXPECT_EQ(values.at("lanternixd_outbound_packets_total{path=\"direct_ipv4\"}"), 0);

        // The status names the relay region of the peer and of the node.
        const magicsock::PathStatus st = a.conn->Paths(true);
        EXPECT_EQ(st.Relay, "brimfolio");
        auto it = std::find_if(st.Peers.begin(), st.Peers.end(),
                               [&](const magicsock::PeerPathStatus& p) { return p.NodeKey == b.key.Public(); });
        EXPECT_TRUE(it != st.Peers.end());
        if (it != st.Peers.end()) {
          EXPECT_EQ(it->Relay, "brimfolio");
          EXPECT_TRUE(it->Active);
          EXPECT_EQ(it->CurAddr, "");
        }
        EXPECT_NE(a.conn->LastRecvActivityOfNodeKey(b.key.Public()), "never");

        co_await t.Stop();
        EXPECT_EQ(a.conn->ZEZEs(), 0);
      },
      std::chrono::seconds(60));
}

TEST(RelayPathTest, ReplyFollowsTheRouteTheSenderCameOn) {
  ASSERT_TRUE(testing::kPlainHTTPRelays);
  RunLoop(
      [](asio::io_context& io) -> asio::awaitable<void> {
        TwoNodes t(io);
        auto& a = t.a;
        auto& b = t.b;
        // Region 5 exists in the map but cannot be reached (and is never home).
        lantcfg::ZEZEMap extra;
        extra.Regions[5] = testing::LoopbackRegion(5, "unreachable", 9);
        extra.Regions[5]->NoMeasureNoHome = true;
        bool started = co_await t.Start(io, std::move(extra));
        CO_ASSERT_TRUE(started);
        // A believes B lives in region 5; B knows A is in region 900.
        bool up = co_await t.Connect(5);
        CO_ASSERT_TRUE(up);

        // B's packet arrives on region 900, so A answers through region 900
        // instead of opening a connection to region 5.
        b.dev->SendPacket(testing::IPv4Packet(b.ip, a.ip, "from b"));
        bool got = co_await WaitFor([&] { return !a.inbound.empty(); });
        EXPECT_TRUE(got) << "b's packet did not reach a";
        a.dev->SendPacket(testing::IPv4Packet(a.ip, b.ip, "from a"));
        got = co_await WaitFor([&] { return !b.inbound.empty(); });
        EXPECT_TRUE(got) << "a's answer did not reach b";
        EXPECT_EQ(a.conn->ZEZEs(), 1);
        EXPECT_EQ(a.conn->fallbackZEZERegionForPeer(b.key.Public()), kRegion);
        co_await t.Stop();
      },
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace magicsock
