// Two sockets with a WireGuard device each, on one loop, reach each other
// only through the control server's relay on loopback.
#include <cstdlib>
#include <unordered_set>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cmd/brimfolio-control/relay/relay.h"
#include "cmd/brimfolio-control/server.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "wgengine/magicsock/testing.h"
#include "wireguard/device.h"
#include "zeze/testloop.h"

namespace magicsock {
namespace {

using namespace std::chrono_literals;
using zeze::testing::RunLoop;
using zeze::testing::Sleep;

constexpr int kRegion = 900;

// The control server's front door with its relay, admitting only the node
// keys registered with it.
struct Relay {
  explicit Relay(asio::io_context& io) : ctx(util::Context::Background(io.get_executor()).WithCancel()) {}
  util::Context ctx;
  std::shared_ptr<controlserver::relay::Server> server;
  std::unique_ptr<util::Listener> listener;
  std::shared_ptr<std::unordered_set<key::NodePublic>> registered = std::make_shared<std::unordered_set<key::NodePublic>>();
  int port = 0;

  asio::awaitable<void> Start(asio::io_context& io) {
    controlserver::relay::Options ro;
    ro.private_key = key::NewNode();
    ro.allow_client = [reg = registered](const key::NodePublic& k) { return reg->contains(k); };
    server = std::make_shared<controlserver::relay::Server>(ro);
    auto l = co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0");
    EXPECT_TRUE(l.ok());
    listener = std::move(*l);
    port = std::stoi(util::SplitHostPort(listener->Addr())->port);
    controlserver::Options o;
    o.machine_key = key::NewMachine();
    o.other_upgrade = controlserver::relay::MakeUpgradeHandler(server, ctx);
    auto door = std::make_shared<controlserver::FrontDoor>(o);
    asio::co_spawn(io, Serve(door, ctx, listener.get()), asio::detached);
  }
  static asio::awaitable<void> Serve(std::shared_ptr<controlserver::FrontDoor> door, util::Context ctx,
                                     util::Listener* l) {
    co_await door->Serve(ctx, *l);
  }
  void Stop() {
    ctx.Cancel();
    listener->Close();
    server->CloseAll();
  }
  lantcfg::ZEZEMap Map() const {
    lantcfg::ZEZENode n;
    n.Name = "900a";
    n.RegionID = kRegion;
    n.HostName = "127.0.0.1";
    n.IPv4 = "127.0.0.1";
    n.IPv6 = "none";
    n.ZEZEPort = port;
    lantcfg::ZEZERegion r;
    r.RegionID = kRegion;
    r.RegionCode = "brimfolio";
    r.Nodes = {n};
    lantcfg::ZEZEMap m;
    m.Regions[kRegion] = r;
    return m;
  }
};

wireguard::Key Raw(const key::NodePrivate& k) { return k.Raw(); }
wireguard::Key Raw(const key::NodePublic& k) { return k.Raw(); }

// A minimal IPv4 packet from `src` to `dst` carrying `payload`.
std::vector<uint8_t> IPv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, std::string_view payload) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

// One node: a socket, a device on it, and what the device delivered.
struct Node {
  key::NodePrivate key = key::NewNode();
  std::array<uint8_t, 4> ip;
  testing::LogLines log;
  std::shared_ptr<Conn> conn;
  std::unique_ptr<wireguard::Device> dev;
  std::vector<std::string> inbound;
  int relayUp = 0;

  void Create(asio::io_context& io, const std::shared_ptr<eventbus::Bus>& bus) {
    auto o = testing::TestOptions(bus, log);
    o.ZEZEActiveFunc = [this] { relayUp++; };
    auto c = Conn::New(io.get_executor(), std::move(o));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    conn = *c;
    dev = std::make_unique<wireguard::Device>(*conn);
    dev->SetPrivateKey(Raw(key));
    dev->SetInboundFunc([this](std::span<const uint8_t> p) {
      if (p.size() > 20) inbound.emplace_back(reinterpret_cast<const char*>(p.data() + 20), p.size() - 20);
    });
    conn->SetReceiveFunc([d = dev.get()](std::span<uint8_t> b, const wireguard::EndpointPtr& ep) { d->Receive(b, ep); });
    ASSERT_FALSE(dev->Up());
  }
  // Makes `peer` this node's only peer, at home in the relay region.
  void Peer(lantcfg::NodeID selfID, lantcfg::NodeID peerID, const Node& peer) {
    const auto peerKey = peer.key.Public();
    const auto ipText = util::Sprintf("%d.%d.%d.%d", peer.ip[0], peer.ip[1], peer.ip[2], peer.ip[3]);
    dev->SetPeerLookupFunc([this, peerKey, ipText](const wireguard::Key& k) -> std::optional<wireguard::PeerConfig> {
      if (k != Raw(peerKey)) return std::nullopt;
      auto ep = conn->ParseEndpoint(peerKey.UntypedHexString());
      if (!ep) return std::nullopt;
      wireguard::PeerConfig pc;
      pc.allowed_ips = {*wireguard::Prefix::Parse(ipText + "/32")};
      pc.endpoint = *ep;
      return pc;
    });
    dev->SetPeerByDestinationFunc([peerKey](const wireguard::IPAddr&, const wireguard::IPAddr&,
                                            std::span<const uint8_t>) -> std::optional<wireguard::Key> {
      return Raw(peerKey);
    });
    lantcfg::Node self = testing::PeerNode(selfID, key.Public(), "100.64.0.250", kRegion);
    std::vector<netmap::NodeView> peers{
        std::make_shared<const lantcfg::Node>(testing::PeerNode(peerID, peerKey, ipText, kRegion))};
    conn->SetNetworkMap(self, peers);
  }
};

asio::awaitable<void> TickLoop(Node* a, Node* b, std::shared_ptr<bool> stop) {
  while (!*stop) {
    a->dev->Tick();
    b->dev->Tick();
    co_await Sleep(20ms);
  }
}

template <class F>
asio::awaitable<bool> WaitFor(F cond, std::chrono::milliseconds limit = 15000ms) {
  for (auto waited = 0ms; waited < limit; waited += 10ms) {
    if (cond()) co_return true;
    co_await Sleep(10ms);
  }
  co_return cond();
}

TEST(RelayPathTest, WireGuardHandshakeAndPacketsBothWaysOverTheRelay) {
  setenv("LX_DEBUG_USE_ZEZE_HTTP", "1", 1);
  RunLoop(
      [](asio::io_context& io) -> asio::awaitable<void> {
        Relay relay(io);
        co_await relay.Start(io);
        auto bus = eventbus::Bus::NewWithOptions(io.get_executor());
        Node a, b;
        a.ip = {100, 64, 0, 1};
        b.ip = {100, 64, 0, 2};
        a.Create(io, bus);
        b.Create(io, bus);
        relay.registered->insert(a.key.Public());
        relay.registered->insert(b.key.Public());
        for (Node* n : {&a, &b}) {
          n->conn->SetPrivateKey(n->key);
          n->conn->SetZEZEMap(relay.Map());
        }
        a.Peer(1, 2, b);
        b.Peer(2, 1, a);
        auto stop = std::make_shared<bool>(false);
        asio::co_spawn(io, TickLoop(&a, &b, stop), asio::detached);

        // Each node picks the only region as home and connects to it.
        bool up = co_await WaitFor([&] { return a.relayUp == 1 && b.relayUp == 1; });
        EXPECT_TRUE(up) << "relay connections did not come up";
        EXPECT_EQ(a.conn->HomeZEZE(), kRegion);
        EXPECT_EQ(a.conn->ZEZEs(), 1);
        EXPECT_EQ(b.conn->ZEZEs(), 1);

        auto ab = IPv4Packet(a.ip, b.ip, "hello from a");
        a.dev->SendPacket(ab);
        bool gotAB = co_await WaitFor([&] { return !b.inbound.empty(); });
        EXPECT_TRUE(gotAB) << "a's packet did not reach b";
        auto ba = IPv4Packet(b.ip, a.ip, "hello from b");
        b.dev->SendPacket(ba);
        bool gotBA = co_await WaitFor([&] { return !a.inbound.empty(); });
        EXPECT_TRUE(gotBA) << "b's packet did not reach a";
        if (gotAB) {
          EXPECT_EQ(b.inbound.front(), "hello from a");
        }
        if (gotBA) {
          EXPECT_EQ(a.inbound.front(), "hello from b");
        }
        auto stats = a.dev->Stats(Raw(b.key.Public()));
        EXPECT_TRUE(stats && !stats->last_handshake.IsZero()) << "no completed handshake";

        // The traffic went through the relay and is counted there.
        const auto values = a.conn->PathMetricsOf().Values();
        EXPECT_GT(values.at("lanternixd_outbound_packets_total{path=\"zeze\"}"), 0);
        EXPECT_GT(values.at("lanternixd_inbound_packets_total{path=\"zeze\"}"), 0);
        EXPECT_EQ(values.at("lanternixd_outbound_packets_total{path=\"direct_ipv4\"}"), 0);

        // The status names the relay region of the peer and of the node.
        ipnstate::StatusBuilder sb(true);
        a.conn->UpdateStatus(sb);
        auto st = sb.Take();
        EXPECT_EQ(st.Self.Relay, "brimfolio");
        EXPECT_TRUE(st.Peer.has_value());
        if (st.Peer) {
          auto it = st.Peer->find(b.key.Public().String());
          EXPECT_TRUE(it != st.Peer->end());
          if (it != st.Peer->end()) {
            EXPECT_TRUE(it->second.InMagicSock);
            EXPECT_EQ(it->second.Relay, "brimfolio");
            EXPECT_TRUE(it->second.Active);
            EXPECT_EQ(it->second.CurAddr, "");
          }
        }
        EXPECT_NE(a.conn->LastRecvActivityOfNodeKey(b.key.Public()), "never");

        *stop = true;
        a.dev->Close();
        b.dev->Close();
        EXPECT_FALSE(a.conn->Close());
        EXPECT_FALSE(b.conn->Close());
        EXPECT_EQ(a.conn->ZEZEs(), 0);
        relay.Stop();
        co_await Sleep(50ms);
        co_await bus->Close();
      },
      std::chrono::seconds(60));
}

}  // namespace
}  // namespace magicsock
