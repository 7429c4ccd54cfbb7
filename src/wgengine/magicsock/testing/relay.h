// Test and benchmark helpers for traffic over a relay: the control server's
// relay on loopback (plain HTTP) and a mesh node made of a magic socket with
// a WireGuard device on top. Links against controlserver_relay.
#pragma once

#include <cstdlib>
#include <unordered_set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "cmd/brimfolio-control/relay/relay.h"
#include "cmd/brimfolio-control/server.h"
#include "testing/loop.h"
#include "util/hostenv.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "wgengine/magicsock/testing/loopback.h"
#include "wireguard/device.h"

namespace magicsock::testing {

// The loopback relays speak plain HTTP. Region clients read the switch once,
// so it is set while the test program starts, before any test runs.
inline const bool kPlainHTTPRelays = [] {
  util::SetEnv("LX_DEBUG_USE_ZEZE_HTTP", "1");
  return true;
}();

// The control server's front door with its relay, admitting only the node
// keys registered with it.
struct LoopbackRelay {
  explicit LoopbackRelay(asio::io_context& io) : ctx(util::Context::Background(io.get_executor()).WithCancel()) {}
  util::Context ctx;
  std::shared_ptr<controlserver::relay::Server> server;
  std::unique_ptr<util::Listener> listener;
  std::shared_ptr<std::unordered_set<key::NodePublic>> registered =
      std::make_shared<std::unordered_set<key::NodePublic>>();
  int port = 0;

  asio::awaitable<util::Error> Start(asio::io_context& io) {
    controlserver::relay::Options ro;
    ro.PrivateKey = key::NewNode();
    ro.AllowClient = [reg = registered](const key::NodePublic& k) { return reg->contains(k); };
    server = std::make_shared<controlserver::relay::Server>(ro);
    auto l = co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0");
    if (!l) co_return l.error();
    listener = std::move(*l);
    port = std::stoi(util::SplitHostPort(listener->Addr())->port);
    controlserver::Options o;
    o.MachineKey = key::NewMachine();
    o.OtherUpgrade = controlserver::relay::MakeUpgradeHandler(server, ctx);
    auto door = std::make_shared<controlserver::FrontDoor>(o);
    asio::co_spawn(io, Serve(std::move(door), ctx, listener.get()), asio::detached);
    co_return util::Error();
  }
  static asio::awaitable<void> Serve(std::shared_ptr<controlserver::FrontDoor> door, util::Context ctx,
                                     util::Listener* l) {
    co_await door->Serve(ctx, *l);
  }
  void Stop() {
    ctx.Cancel();
    listener->Close().IgnoreError();
    server->CloseAll();
  }
  // A relay map with this relay as region `id`.
  lantcfg::ZEZEMap Map(int id, std::string code) const {
    lantcfg::ZEZEMap m;
    m.Regions[id] = LoopbackRegion(id, std::move(code), port);
    return m;
  }
};

// A minimal IPv4/UDP-numbered packet from `src` to `dst` carrying `payload`.
inline std::vector<uint8_t> IPv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst,
                                       std::string_view payload) {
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

// A node of the mesh: a socket, a device on it, and what the device delivered.
struct MeshNode {
  key::NodePrivate key = key::NewNode();
  std::array<uint8_t, 4> ip{};
  LogLines log;
  std::shared_ptr<Conn> conn;
  std::unique_ptr<wireguard::Device> dev;
  std::vector<std::string> inbound;  // payloads, when kept
  bool keepPayloads = true;
  int64_t received = 0;
  int relayUp = 0;

  util::Error Create(asio::io_context& io, const std::shared_ptr<eventbus::Bus>& bus) {
    auto o = TestOptions(bus, log);
    o.ZEZEActiveFunc = [this] { relayUp++; };
    auto c = Conn::New(io.get_executor(), std::move(o));
    if (!c) return c.error();
    conn = *c;
    dev = std::make_unique<wireguard::Device>(*conn);
    dev->SetPrivateKey(key.Raw());
    conn->SetReceiveFunc([this](std::span<uint8_t> b, const wireguard::EndpointPtr& ep) {
      std::span<const uint8_t> p = dev->Receive(b, ep);
      if (p.empty()) return;
      received++;
      if (keepPayloads && p.size() > 20) inbound.emplace_back(reinterpret_cast<const char*>(p.data() + 20), p.size() - 20);
    });
    return dev->Up();
  }
  // Where this node's socket listens on loopback.
  netip::AddrPort LoopbackAddr() const { return {netip::Addr::V4({127, 0, 0, 1}), conn->LocalPort()}; }
  std::string IP() const { return util::Sprintf("%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]); }
  // Makes `peer` this node's only peer, at home in relay region `peerHome`
  // and reachable at `peerEndpoints`.
  void Peer(lantcfg::NodeID selfID, lantcfg::NodeID peerID, const MeshNode& peer, int peerHome,
            std::vector<netip::AddrPort> peerEndpoints = {}) {
    const auto peerKey = peer.key.Public();
    const auto ipText = peer.IP();
    dev->SetPeerLookupFunc([this, peerKey, ipText](const wireguard::Key& k) -> std::optional<wireguard::PeerConfig> {
      if (k != peerKey.Raw()) return std::nullopt;
      auto ep = conn->ParseEndpoint(peerKey.UntypedHexString());
      if (!ep) return std::nullopt;
      wireguard::PeerConfig pc;
      pc.AllowedIPs = {*wireguard::Prefix::Parse(ipText + "/32")};
      pc.Endpoint = *ep;
      return pc;
    });
    dev->SetPeerByDestinationFunc([peerKey](const wireguard::IPAddr&, const wireguard::IPAddr&,
                                            std::span<const uint8_t>) -> std::optional<wireguard::Key> {
      return peerKey.Raw();
    });
    auto node = PeerNode(peerID, peerKey, ipText, peerHome, peer.conn->DiscoPublicKey());
    node.Endpoints = std::move(peerEndpoints);
    std::vector<netmap::NodeView> peers{std::make_shared<const lantcfg::Node>(std::move(node))};
    conn->SetNetworkMap(PeerNode(selfID, key.Public(), IP()), peers);
  }
  void Close() {
    dev->Close();
    conn->Close().IgnoreError();
  }
};

inline asio::awaitable<void> TickLoop(MeshNode* a, MeshNode* b, std::shared_ptr<bool> stop) {
  while (!*stop) {
    a->dev->Tick();
    b->dev->Tick();
    co_await brimtest::Sleep(std::chrono::milliseconds(20));
  }
}

template <class F>
asio::awaitable<bool> WaitFor(F cond, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  using std::chrono::milliseconds;
  for (auto waited = milliseconds(0); waited < limit; waited += milliseconds(10)) {
    if (cond()) co_return true;
    co_await brimtest::Sleep(std::chrono::milliseconds(10));
  }
  co_return cond();
}

// Two registered nodes on one bus with the relay as region 900, their
// devices ticked every 20 ms.
struct TwoNodes {
  static constexpr int kRegion = 900;
  explicit TwoNodes(asio::io_context& io) : relay(io) {}
  LoopbackRelay relay;
  std::shared_ptr<eventbus::Bus> bus;
  MeshNode a, b;
  std::shared_ptr<bool> stop = std::make_shared<bool>(false);

  asio::awaitable<bool> Start(asio::io_context& io, lantcfg::ZEZEMap extra) {
    util::Error err = co_await relay.Start(io);
    EXPECT_FALSE(err) << err.Message();
    bus = eventbus::Bus::NewWithOptions(io.get_executor());
    a.ip = {100, 64, 0, 1};
    b.ip = {100, 64, 0, 2};
    for (MeshNode* n : {&a, &b}) {
      err = n->Create(io, bus);
      EXPECT_FALSE(err) << err.Message();
      if (err) co_return false;
      relay.registered->insert(n->key.Public());
      auto m = relay.Map(kRegion, "brimfolio");
      for (const auto& [id, r] : extra.Regions) m.Regions[id] = r;
      n->conn->SetPrivateKey(n->key);
      n->conn->SetZEZEMap(m);
    }
    asio::co_spawn(io, TickLoop(&a, &b, stop), asio::detached);
    co_return true;
  }
  // Makes the nodes each other's peer (A's view of B's home region given)
  // and waits for both relay connections.
  // With `direct`, each node's map lists the other's loopback address.
  asio::awaitable<bool> Connect(int bHomeSeenByA, bool direct = false) {
    using Eps = std::vector<netip::AddrPort>;
    a.Peer(1, 2, b, bHomeSeenByA, direct ? Eps{b.LoopbackAddr()} : Eps{});
    b.Peer(2, 1, a, kRegion, direct ? Eps{a.LoopbackAddr()} : Eps{});
    bool up = co_await WaitFor([&] { return a.relayUp == 1 && b.relayUp == 1; });
    EXPECT_TRUE(up) << "relay connections did not come up";
    co_return up;
  }
  asio::awaitable<void> Stop() {
    *stop = true;
    a.Close();
    b.Close();
    relay.Stop();
    co_await brimtest::Sleep(std::chrono::milliseconds(50));
    co_await bus->Close();
  }
};

}  // namespace magicsock::testing
