// The socket on loopback: creation, what it hands to WireGuard, sends while
// the network is down, ports, and the peer table from network maps.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "testing/co_assert.h"
#include "testing/loop.h"
#include "wgengine/magicsock/testing/loopback.h"

namespace magicsock {
namespace {

using namespace std::chrono_literals;
using testing::LogLines;
using testing::PeerNode;
using testing::TestOptions;
using brimtest::RunLoop;
using brimtest::Sleep;
using brimtest::WaitUntil;
using udp = asio::ip::udp;

struct Received {
  std::vector<uint8_t> data;
  wireguard::EndpointPtr ep;
};

TEST(ConnTest, RequiredOptions) {
  asio::io_context io;
  auto bus = eventbus::Bus::NewWithOptions(io.get_executor());
  LogLines log;
  auto o = TestOptions(bus, log);
  o.EventBus = nullptr;
  EXPECT_EQ(Conn::New(io.get_executor(), o).error().Message(), "magicsock.Options.EventBus must be non-nil");
  o = TestOptions(bus, log);
  o.NetMon = nullptr;
  EXPECT_EQ(Conn::New(io.get_executor(), o).error().Message(), "magicsock.Options.NetMon must be non-nil");
}

// A socket with one peer, a receive function that records, and a plain UDP
// socket to send to it from.
struct Fixture {
  LogLines log;
  std::shared_ptr<eventbus::Bus> bus;
  std::shared_ptr<Conn> conn;
  std::vector<Received> received;
  std::vector<std::vector<uint8_t>> stun;
  lantcfg::Node peer = PeerNode(5, key::NewNode().Public(), "100.64.0.5", 900);
  std::unique_ptr<udp::socket> sender;

  explicit Fixture(asio::io_context& io, Options o = {}) {
    bus = eventbus::Bus::NewWithOptions(io.get_executor());
    if (!o.EventBus) o = TestOptions(bus, log);
    auto c = Conn::New(io.get_executor(), std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    conn = *c;
    conn->SetPrivateKey(key::NewNode());
    conn->SetReceiveFunc([this](std::span<uint8_t> b, const wireguard::EndpointPtr& ep) {
      received.push_back({std::vector<uint8_t>(b.begin(), b.end()), ep});
    });
    conn->receiveSTUN = [this](std::span<const uint8_t> b, const netip::AddrPort&) {
      stun.emplace_back(b.begin(), b.end());
    };
    lantcfg::Node self = PeerNode(1, conn->PublicKey(), "100.64.0.1");
    std::vector<netmap::NodeView> peers{std::make_shared<const lantcfg::Node>(peer)};
    conn->SetNetworkMap(self, peers);
    sender = std::make_unique<udp::socket>(io, udp::endpoint(udp::v4(), 0));
  }
  udp::endpoint Target() const { return {asio::ip::address_v4::loopback(), conn->LocalPort()}; }
  epAddr SenderAddr() const {
    return epAddr{netip::AddrPort(netip::Addr::V4({127, 0, 0, 1}), sender->local_endpoint().port()), 0};
  }
  asio::awaitable<void> SendAndSettle(std::vector<uint8_t> b) {
    sender->send_to(asio::buffer(b), Target());
    co_await Sleep(20ms);
  }
  asio::awaitable<void> Close() {
    conn->Close().IgnoreError();
    co_await Sleep(5ms);
    co_await bus->Close();
  }
};

TEST(ConnTest, ReceivedPacketsByKind) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f(io);
    CO_ASSERT_TRUE(f.conn->LocalPort() != 0);

    // A STUN answer goes to the network check only.
    std::vector<uint8_t> stun(20);
    stun[1] = 0x01;
    stun[0] = 0x01;
    stun[4] = 0x21, stun[5] = 0x12, stun[6] = 0xA4, stun[7] = 0x42;
    co_await f.SendAndSettle(stun);
    EXPECT_EQ(f.stun.size(), 1u);
    EXPECT_TRUE(f.received.empty());

    // Discovery is not WireGuard's either: from a key no peer holds it is
    // counted and dropped.
    auto& badPeer = util::metrics::GetCounter("magicsock_disco_recv_bad_peer");
    const auto before = badPeer.Value();
    std::vector<uint8_t> disco(kDiscoMagic.begin(), kDiscoMagic.end());
    disco.resize(60);
    co_await f.SendAndSettle(disco);
    EXPECT_TRUE(f.received.empty());
    EXPECT_EQ(badPeer.Value(), before + 1);

    // WireGuard from an unknown address comes with a lazy endpoint ...
    std::vector<uint8_t> wg{4, 0, 0, 0, 1, 2, 3, 4};
    co_await f.SendAndSettle(wg);
    CO_ASSERT_TRUE(f.received.size() == 1);
    EXPECT_EQ(f.received[0].data, wg);
    auto* lazy = dynamic_cast<lazyEndpoint*>(f.received[0].ep.get());
    CO_ASSERT_TRUE(lazy != nullptr);
    EXPECT_EQ(lazy->DstToString(), f.SenderAddr().String());

    // ... until WireGuard has authenticated it as the peer's; then the next
    // packet from there is the peer's own.
    lazy->FromPeer(f.peer.Key.Raw());
    EXPECT_EQ(f.conn->Peers().endpointForEpAddr(f.SenderAddr())->publicKey, f.peer.Key);
    co_await f.SendAndSettle(wg);
    CO_ASSERT_TRUE(f.received.size() == 2);
    auto* ep = dynamic_cast<endpoint*>(f.received[1].ep.get());
    CO_ASSERT_TRUE(ep != nullptr);
    EXPECT_EQ(ep->publicKey, f.peer.Key);
    EXPECT_EQ(ep->DstToString(), f.peer.Key.UntypedHexString());
    EXPECT_EQ(f.conn->PathMetricsOf().Values().at("lanternixd_inbound_packets_total{path=\"direct_ipv4\"}"), 2);

    // Without a private key WireGuard gets nothing.
    f.conn->SetPrivateKey(key::NodePrivate());
    co_await f.SendAndSettle(wg);
    EXPECT_EQ(f.received.size(), 2u);
    co_await f.Close();
  });
}

TEST(ConnTest, SendPathsAndNetworkDown) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f(io);
    auto ep = f.conn->ParseEndpoint(f.peer.Key.UntypedHexString());
    CO_ASSERT_TRUE(ep.ok());
    std::vector<uint8_t> buf(8 + 4, 0xAA);
    std::span<uint8_t> one(buf);
    std::span<const std::span<uint8_t>> batch(&one, 1);

    EXPECT_EQ(f.conn->ParseEndpoint("zz").error().Message(),
              "magicsock: ParseEndpoint: parse failed on \"zz\": " +
                  key::ParseNodePublicUntyped("zz").error().Message());
    const auto unknown = key::NewNode().Public().UntypedHexString();
    EXPECT_EQ(f.conn->ParseEndpoint(unknown).error().Message(),
              "magicsock: ParseEndpoint: unknown peer \"" + unknown + "\"");

    // The peer's home region is not in any relay map: nowhere to send.
    EXPECT_FALSE(f.conn->Send(batch, *ep, 8));
    EXPECT_EQ(f.conn->ZEZEs(), 0);

    // A lazy endpoint is answered straight over UDP, past the headroom.
    auto lazy = std::make_shared<lazyEndpoint>(f.conn, nullptr, f.SenderAddr());
    EXPECT_FALSE(f.conn->Send(batch, lazy, 8));
    std::array<uint8_t, 64> got{};
    udp::endpoint from;
    boost::system::error_code ec;
    co_await Sleep(10ms);
    const size_t n = f.sender->receive_from(asio::buffer(got), from, 0, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(f.conn->Send(batch, lazy, 4).Message(),
              "RebindingUDPConn.WriteWireGuardBatchTo: [unexpected] offset (4) != Geneve header length (8)");

    // With the network down nothing is sent, not even through relays.
    const auto downBefore = Metrics::Get().SendDataNetworkDown.Value();
    f.conn->SetNetworkUp(false);
    EXPECT_EQ(f.conn->Send(batch, *ep, 8).Message(), "magicsock: network down");
    EXPECT_EQ(f.conn->Send(batch, lazy, 8).Message(), "magicsock: network down");
    EXPECT_EQ(Metrics::Get().SendDataNetworkDown.Value() - downBefore, 2);
    f.sender->non_blocking(true);
    f.sender->receive_from(asio::buffer(got), from, 0, ec);
    EXPECT_EQ(ec, asio::error::would_block);
    EXPECT_EQ(f.log.Count("magicsock: SetNetworkUp(false)"), 1u);
    co_await f.Close();
  });
}

TEST(ConnTest, PreferredPortInUseFallsBackAndPublishes) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    udp::socket taken(io, udp::endpoint(udp::v4(), 0));
    const uint16_t busy = taken.local_endpoint().port();
    auto bus = eventbus::Bus::NewWithOptions(io.get_executor());
    auto watcher = bus->Client("test");
    std::vector<PortUpdate> updates;
    auto sub = watcher->SubscribeFunc<PortUpdate>([&](const PortUpdate& u) { updates.push_back(u); });
    LogLines log;
    auto o = TestOptions(bus, log);
    o.Port = busy;
    auto c = Conn::New(io.get_executor(), o);
    CO_ASSERT_TRUE(c.ok()) << c.error().Message();
    auto conn = *c;
    EXPECT_NE(conn->LocalPort(), 0);
    EXPECT_NE(conn->LocalPort(), busy);
    EXPECT_EQ(log.Count(util::Sprintf("magicsock: unable to bind udp4 port %d", busy)), 1u);
    co_await Sleep(20ms);
    bool published = false;
    for (const auto& u : updates) published |= u.EndpointNetwork == "udp4" && u.UDPPort == conn->LocalPort();
    EXPECT_TRUE(published);

    // Freed, the preferred port is taken on the next bind that drops the old one.
    taken.close();
    conn->SetPreferredPort(0);
    conn->SetPreferredPort(busy);
    EXPECT_EQ(conn->LocalPort(), busy);
    conn->Close().IgnoreError();
    co_await Sleep(5ms);
    co_await bus->Close();
  });
}

TEST(ConnTest, NetworkMapApplication) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f(io);
    f.conn->SetDebugLoggingEnabled(true);
    const lantcfg::Node self = PeerNode(1, f.conn->PublicKey(), "100.64.0.1");
    auto p2 = PeerNode(2, key::NewNode().Public(), "100.64.0.2", 900);
    auto p3 = PeerNode(3, key::NewNode().Public(), "100.64.0.3", 901);
    std::vector<netmap::NodeView> peers{std::make_shared<const lantcfg::Node>(p2),
                                        std::make_shared<const lantcfg::Node>(p3)};
    const char* kUpdated = "magicsock: got updated network map";
    const size_t before = f.log.Count(kUpdated);
    f.conn->SetNetworkMap(self, peers);
    f.conn->SetNetworkMap(self, peers);
    EXPECT_EQ(f.log.Count(kUpdated) - before, 1u) << "the same map twice is applied once";
    EXPECT_EQ(f.conn->Peers().nodeCount(), 2u);
    EXPECT_EQ(f.conn->Peers().endpointForNodeKey(f.peer.Key), nullptr) << "the first map's peer is gone";

    // Only the silent-discovery flag changes: every peer is applied again.
    f.conn->SetSilentDisco(true);
    f.conn->SetNetworkMap(self, peers);
    EXPECT_EQ(f.log.Count(kUpdated) - before, 2u);
    EXPECT_TRUE(f.conn->Peers().endpointForNodeID(2)->heartbeatDisabled);

    // A peer whose record loses its discovery key is dropped; a node that
    // keeps its ID but gets a new key gets a new endpoint.
    auto old3 = f.conn->Peers().endpointForNodeID(3);
    auto p2NoDisco = p2;
    p2NoDisco.DiscoKey = key::DiscoPublic();
    auto p3NewKey = p3;
    p3NewKey.Key = key::NewNode().Public();
    peers = {std::make_shared<const lantcfg::Node>(p2NoDisco), std::make_shared<const lantcfg::Node>(p3NewKey)};
    f.conn->SetNetworkMap(self, peers);
    EXPECT_EQ(f.conn->Peers().endpointForNodeID(2), nullptr);
    auto new3 = f.conn->Peers().endpointForNodeID(3);
    CO_ASSERT_TRUE(new3 != nullptr);
    EXPECT_NE(new3, old3);
    EXPECT_EQ(new3->publicKey, p3NewKey.Key);
    EXPECT_EQ(old3->numStopAndReset, 1u);
    EXPECT_EQ(f.conn->Peers().endpointForNodeKey(p3.Key), nullptr);

    // Deltas: new endpoints and a new home region.
    std::vector<netmap::NodeMutation> muts{
        netmap::NodeMutationEndpoints{3, {netip::AddrPort::Parse("192.0.2.3:41641").value()}},
        netmap::NodeMutationZEZEHome{3, 902},
        netmap::NodeMutationEndpoints{99, {}},
    };
    f.conn->UpdateNetmapDelta(muts);
    EXPECT_EQ(new3->zezeAddr.String(), "zeze-902");
    EXPECT_EQ(new3->endpointStateMap.size(), 1u);
    EXPECT_TRUE(new3->endpointStateMap.contains(netip::AddrPort::Parse("192.0.2.3:41641").value()));

    // Incremental upsert and removal.
    auto p4 = PeerNode(4, key::NewNode().Public(), "100.64.0.4");
    f.conn->UpsertPeer(p4);
    EXPECT_NE(f.conn->Peers().endpointForNodeKey(p4.Key), nullptr);
    f.conn->RemovePeer(4);
    f.conn->RemovePeer(12345);
    EXPECT_EQ(f.conn->Peers().endpointForNodeKey(p4.Key), nullptr);
    // After incremental changes the next full map is applied again in full.
    f.conn->SetNetworkMap(self, peers);
    EXPECT_EQ(f.conn->Peers().nodeCount(), 1u);

    EXPECT_EQ(f.conn->LastRecvActivityOfNodeKey(p3NewKey.Key), "never");
    EXPECT_EQ(f.conn->LastRecvActivityOfNodeKey(key::NewNode().Public()), "never");

    // Updates after Close change nothing.
    co_await f.Close();
    f.conn->UpsertPeer(p4);
    EXPECT_EQ(f.conn->Peers().endpointForNodeKey(p4.Key), nullptr);
  });
}

// Regions whose relay does not answer: connections to them fail and retry.
lantcfg::ZEZEMap Map(std::vector<int> regions) {
  lantcfg::ZEZEMap m;
  for (int id : regions) m.Regions[id] = testing::LoopbackRegion(id, "r" + std::to_string(id), 9);
  return m;
}

TEST(ConnTest, HomeRegionAndConnectionsPerRegion) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    Fixture f(io);
    auto watcher = f.bus->Client("test");
    std::vector<HomeZEZEChanged> changes;
    auto sub = watcher->SubscribeFunc<HomeZEZEChanged>([&](const HomeZEZEChanged& e) { changes.push_back(e); });

    // The home region is picked from the map alone as soon as the endpoint
    // update starts; the network check that follows finds no relay answering.
    f.conn->SetZEZEMap(Map({3, 5, 7}));
    CO_ASSERT_TRUE(co_await WaitUntil([&] { return f.conn->HomeZEZE() != 0 && !changes.empty(); }));
    const int home = f.conn->HomeZEZE();
    EXPECT_TRUE(home == 3 || home == 5 || home == 7) << home;
    EXPECT_EQ(f.conn->ZEZEs(), 1) << "connected to the home region";
    CO_ASSERT_TRUE(changes.size() == 1);
    EXPECT_EQ(changes[0].Old, 0);
    EXPECT_EQ(changes[0].New, home);

    // Without a control connection a report preferring another region
    // leaves the home region where it is; a forced one moves it.
    const int other = home == 3 ? 5 : 3;
    NetcheckReport r;
    r.PreferredZEZE = other;
    EXPECT_EQ(f.conn->MaybeSetNearestZEZE(r), home);
    EXPECT_EQ(f.conn->MaybeSetNearestZEZE(r, true), other);
    EXPECT_EQ(f.conn->HomeZEZE(), other);

    // Peers in one region share its connection; a peer elsewhere gets its own.
    auto q1 = f.conn->zezeWriteChanForRegion(7, key::NewNode().Public());
    auto q2 = f.conn->zezeWriteChanForRegion(7, key::NewNode().Public());
    EXPECT_TRUE(q1 && q1 == q2);
    EXPECT_EQ(f.conn->zezeWriteChanForRegion(8, key::NewNode().Public()), nullptr) << "not in the map";
    co_await Sleep(5ms);
    const int conns = f.conn->ZEZEs();
    EXPECT_EQ(conns, static_cast<int>(std::set<int>{home, other, 7}.size()));

    // A redefined home region loses its connection and stops being home.
    auto m = Map({3, 5, 7});
    m.Regions[other]->Nodes[0].ZEZEPort = 10;
    f.conn->SetZEZEMapWithoutReSTUN(m);
    EXPECT_EQ(f.conn->HomeZEZE(), 0);
    EXPECT_EQ(f.conn->ZEZEs(), conns - 1);

    // The fallback picks the same region every time for this socket.
    const int again = f.conn->MaybeSetNearestZEZE(NetcheckReport{});
    f.conn->SetHomeless(true);
    EXPECT_EQ(f.conn->HomeZEZE(), 0);
    f.conn->SetHomeless(false);
    // The endpoint update that restores it may wait for a check still running.
    EXPECT_TRUE(co_await WaitUntil([&] { return f.conn->HomeZEZE() != 0; }));
    EXPECT_EQ(f.conn->HomeZEZE(), again);

    // No relay map: every connection closes.
    f.conn->SetZEZEMap(std::nullopt);
    EXPECT_EQ(f.conn->ZEZEs(), 0);
    co_await f.Close();
  });
}

}  // namespace
}  // namespace magicsock
