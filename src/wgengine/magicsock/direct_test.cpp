// Two sockets with a WireGuard device each and a relay between them, whose
// maps list each other's loopback address: they find the direct path with
// discovery pings, stop using the relay once it is trusted, and fall back to
// the relay when the path dies, until a new one is found.
#include <algorithm>

#include <gtest/gtest.h>

#include "testing/co_assert.h"
#include "testing/loop.h"
#include "wgengine/magicsock/testing/relay.h"

namespace magicsock {
namespace {

using namespace std::chrono_literals;
using testing::MeshNode;
using testing::TwoNodes;
using testing::WaitFor;
using brimtest::RunLoop;
using brimtest::Sleep;

// The current direct address of `peer` in `n`'s status; empty when relayed.
std::string CurAddr(const MeshNode& n, const MeshNode& peer) {
  const PathStatus st = n.conn->Paths(true);
  for (const auto& p : st.Peers) {
    if (p.NodeKey == peer.key.Public()) return p.CurAddr;
  }
  return "";
}

int64_t Out(const MeshNode& n, std::string_view path) {
  return n.conn->PathMetricsOf().Values().at(util::Sprintf("lanternixd_outbound_packets_total{path=\"%s\"}", path));
}

// Sends from `from` to `to` every 50 ms until `done`.
asio::awaitable<bool> SendUntil(MeshNode& from, MeshNode& to, const std::function<bool()>& done,
                                std::chrono::milliseconds limit = 15000ms) {
  for (auto waited = 0ms; waited < limit; waited += 50ms) {
    if (done()) co_return true;
    from.dev->SendPacket(testing::IPv4Packet(from.ip, to.ip, "ping"));
    co_await Sleep(50ms);
  }
  co_return done();
}

TEST(DirectPathTest, GoesDirectAfterPingPongAndLeavesTheRelay) {
  ASSERT_TRUE(testing::kPlainHTTPRelays);
  RunLoop(
      [](asio::io_context& io) -> asio::awaitable<void> {
        TwoNodes t(io);
        auto& a = t.a;
        auto& b = t.b;
        CO_ASSERT_TRUE(co_await t.Start(io, {}));
        CO_ASSERT_TRUE(co_await t.Connect(TwoNodes::kRegion, true));
        EXPECT_EQ(CurAddr(a, b), "") << "no direct path before any pong";

        // The first packets go through the relay while pings find the path.
        bool direct = co_await SendUntil(a, b, [&] { return CurAddr(a, b) == b.LoopbackAddr().String(); });
        EXPECT_TRUE(direct) << "a did not go direct";
        direct = co_await SendUntil(b, a, [&] { return CurAddr(b, a) == a.LoopbackAddr().String(); });
        EXPECT_TRUE(direct) << "b did not go direct";
        EXPECT_GT(Out(a, "zeze"), 0) << "the relay carried the start";

        // With a trusted path nothing more goes through the relay.
        const auto relayed = Out(a, "zeze");
        const auto received = b.received;
        for (int i = 0; i < 20; i++) {
          a.dev->SendPacket(testing::IPv4Packet(a.ip, b.ip, "direct"));
          co_await Sleep(10ms);
        }
        bool all = co_await WaitFor([&] { return b.received >= received + 20; });
        EXPECT_TRUE(all);
        EXPECT_EQ(Out(a, "zeze"), relayed);
        EXPECT_GT(Out(a, "direct_ipv4"), 20);
        const auto ep = a.conn->Peers().endpointForNodeKey(b.key.Public());
        EXPECT_GT(ep->bestAddr.latency.count(), 0);
        EXPECT_EQ(ep->bestAddr.wireMTU, kDefaultWireMTU);
        co_await t.Stop();
      },
      std::chrono::seconds(60));
}

TEST(DirectPathTest, DeadPathFallsBackToTheRelayAndComesBack) {
  ASSERT_TRUE(testing::kPlainHTTPRelays);
  RunLoop(
      [](asio::io_context& io) -> asio::awaitable<void> {
        TwoNodes t(io);
        auto& a = t.a;
        auto& b = t.b;
        CO_ASSERT_TRUE(co_await t.Start(io, {}));
        CO_ASSERT_TRUE(co_await t.Connect(TwoNodes::kRegion, true));
        CO_ASSERT_TRUE(co_await SendUntil(a, b, [&] { return !CurAddr(a, b).empty(); }));

        // B takes a new discovery key that A does not know: A's pings are no
        // longer answered, so once the last pong is too old A sends through
        // the relay again, and nothing it sends meanwhile is lost for good.
        b.conn->RotateDiscoKey();
        const auto relayed = Out(a, "zeze");
        bool fellBack = co_await SendUntil(a, b, [&] { return CurAddr(a, b).empty(); });
        EXPECT_TRUE(fellBack) << "a kept using the dead path";
        const auto received = b.received;
        for (int i = 0; i < 10; i++) a.dev->SendPacket(testing::IPv4Packet(a.ip, b.ip, "relayed"));
        EXPECT_TRUE(co_await WaitFor([&] { return b.received >= received + 10; }));
        EXPECT_GT(Out(a, "zeze"), relayed);

        // Once A's map carries B's new key the direct path comes back.
        a.Peer(1, 2, b, TwoNodes::kRegion, {b.LoopbackAddr()});
        bool back = co_await SendUntil(a, b, [&] { return !CurAddr(a, b).empty(); });
        EXPECT_TRUE(back) << "the direct path did not come back";
        co_await t.Stop();
      },
      std::chrono::seconds(60));
}

TEST(DirectPathTest, PeerThatMovesToAnotherPortIsFoundThere) {
  ASSERT_TRUE(testing::kPlainHTTPRelays);
  RunLoop(
      [](asio::io_context& io) -> asio::awaitable<void> {
        TwoNodes t(io);
        auto& a = t.a;
        auto& b = t.b;
        CO_ASSERT_TRUE(co_await t.Start(io, {}));
        CO_ASSERT_TRUE(co_await t.Connect(TwoNodes::kRegion, true));
        CO_ASSERT_TRUE(co_await SendUntil(a, b, [&] { return CurAddr(a, b) == b.LoopbackAddr().String(); }));

        // B rebinds to another port (its new socket may take the old one's
        // memory, and must still be read). B's pings from there, or A's
        // call-me-maybe, give A the new path.
        asio::ip::udp::socket probe(io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
        const uint16_t fresh = probe.local_endpoint().port();
        probe.close();
        b.conn->SetPreferredPort(fresh);
        CO_ASSERT_TRUE(b.conn->LocalPort() == fresh);
        const std::string port = ":" + std::to_string(fresh);
        bool moved = co_await SendUntil(a, b, [&] { return CurAddr(a, b).ends_with(port); }, 20000ms);
        EXPECT_TRUE(moved) << "a did not find b's new port; at " << CurAddr(a, b);
        co_await t.Stop();
      },
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace magicsock
