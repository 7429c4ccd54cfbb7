// The discovery receive path of one socket on loopback, driven by a peer
// whose discovery key the test holds: pings are answered with pongs naming
// the source, and every kind of bad packet is dropped and counted without
// answers, state changes or log floods.
#include <gtest/gtest.h>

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
using udp = asio::ip::udp;

constexpr int kPeerRegion = 900;

int64_t Count(std::string_view name) { return util::metrics::GetCounter(name).Value(); }

// A socket with one peer whose discovery key the test holds, and a plain UDP
// socket that plays the peer.
struct DiscoFixture {
  LogLines log;
  std::shared_ptr<eventbus::Bus> bus;
  std::shared_ptr<Conn> conn;
  key::DiscoPrivate peerDisco = key::NewDisco();
  lantcfg::Node peer;
  std::unique_ptr<udp::socket> sender;

  explicit DiscoFixture(asio::io_context& io) {
    bus = eventbus::Bus::NewWithOptions(io.get_executor());
    auto c = Conn::New(io.get_executor(), TestOptions(bus, log));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    conn = *c;
    conn->SetPrivateKey(key::NewNode());
    peer = PeerNode(5, key::NewNode().Public(), "100.64.0.5", kPeerRegion, peerDisco.Public());
    std::vector<netmap::NodeView> peers{std::make_shared<const lantcfg::Node>(peer)};
    conn->SetNetworkMap(PeerNode(1, conn->PublicKey(), "100.64.0.1"), peers);
    sender = std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    sender->non_blocking(true);
  }
  std::shared_ptr<endpoint> PeerEP() const { return conn->Peers().endpointForNodeKey(peer.Key); }
  netip::AddrPort SenderAddr() const {
    return {netip::Addr::V4({127, 0, 0, 1}), sender->local_endpoint().port()};
  }
  std::vector<uint8_t> Sealed(const disco::Message& m, const key::DiscoPrivate& from) const {
    std::vector<uint8_t> pkt;
    return disco::AppendPacket(pkt, from.Public(), from.Shared(conn->DiscoPublicKey()), m);
  }
  std::vector<uint8_t> Sealed(const disco::Message& m) const { return Sealed(m, peerDisco); }
  asio::awaitable<void> SendUDP(const std::vector<uint8_t>& b) {
    sender->send_to(asio::buffer(b), udp::endpoint(asio::ip::address_v4::loopback(), conn->LocalPort()));
    co_await Sleep(20ms);
  }
  // What the socket sent back to the peer's UDP socket, opened.
  std::vector<disco::Message> Replies() {
    std::vector<disco::Message> out;
    std::array<uint8_t, 2048> buf;
    for (;;) {
      udp::endpoint from;
      boost::system::error_code ec;
      const size_t n = sender->receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) break;
      std::span<const uint8_t> p(buf.data(), n);
      auto plain = disco::Open(p, peerDisco.Shared(disco::Sender(p)));
      if (plain) out.push_back(disco::Parse(*plain).value());
    }
    return out;
  }
  void ViaRelay(const std::vector<uint8_t>& pkt, const key::NodePublic& relaySender) {
    conn->handleDiscoMessage(pkt, epAddr{ZezeMagicAddr(kPeerRegion), 0}, false, relaySender, "ZEZE");
  }
  asio::awaitable<void> Close() {
    conn->Close().IgnoreError();
    co_await Sleep(5ms);
    co_await bus->Close();
  }
};

TEST(DiscoveryTest, PingIsAnsweredWithPongNamingTheSource) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    DiscoFixture f(io);
    disco::Ping ping{disco::NewTxID(), f.peer.Key, 0};
    co_await f.SendUDP(f.Sealed(ping));
    auto replies = f.Replies();
    CO_ASSERT_TRUE(replies.size() == 1);
    const auto& pong = std::get<disco::Pong>(replies[0]);
    EXPECT_EQ(pong.TxID, ping.TxID);
    EXPECT_EQ(pong.Src, f.SenderAddr());
    // The source became a candidate of the peer, and is the peer's address.
    EXPECT_TRUE(f.PeerEP()->endpointStateMap.contains(f.SenderAddr()));
    EXPECT_EQ(f.conn->Peers().endpointForEpAddr(epAddr{f.SenderAddr(), 0}), f.PeerEP());

    // The same ping again (a replay) is not answered; a new one is.
    co_await f.SendUDP(f.Sealed(ping));
    EXPECT_TRUE(f.Replies().empty());
    ping.TxID = disco::NewTxID();
    co_await f.SendUDP(f.Sealed(ping));
    EXPECT_EQ(f.Replies().size(), 1u);
    co_await f.Close();
  });
}

TEST(DiscoveryTest, BadPacketsAreDroppedAndCounted) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    DiscoFixture f(io);
    const auto stranger = key::NewDisco();
    std::vector<uint8_t> headerOnly(disco::kMagic.begin(), disco::kMagic.end());
    f.peerDisco.Public().AppendTo(headerOnly);
    auto garbled = f.Sealed(disco::Ping{disco::NewTxID(), {}, 0});
    garbled[50] ^= 0xFF;
    // A type this node does not know, sealed properly.
    std::vector<uint8_t> unknownType(disco::kMagic.begin(), disco::kMagic.end());
    f.peerDisco.Public().AppendTo(unknownType);
    const std::vector<uint8_t> plain = {0x0A, 0x00, 1, 2, 3};
    const auto box = f.peerDisco.Shared(f.conn->DiscoPublicKey()).Seal(plain);
    unknownType.insert(unknownType.end(), box.begin(), box.end());

    struct Case {
      std::string name;
      std::vector<uint8_t> packet;
      std::string counter;  // must rise by one
    };
    const Case cases[] = {
        {"unknown sender key", f.Sealed(disco::Ping{disco::NewTxID(), {}, 0}, stranger), "magicsock_disco_recv_bad_peer"},
        {"header without box", headerOnly, "magicsock_disco_recv_bad_key"},
        {"box does not open", garbled, "magicsock_disco_recv_bad_key"},
        {"unknown message type", unknownType, "magicsock_disco_recv_bad_parse"},
    };
    for (const auto& c : cases) {
      const auto before = Count(c.counter);
      co_await f.SendUDP(c.packet);
      EXPECT_EQ(Count(c.counter), before + 1) << c.name;
      EXPECT_TRUE(f.Replies().empty()) << c.name;
    }
    EXPECT_TRUE(f.PeerEP()->endpointStateMap.empty());

    // Call-me-maybe is only taken from the relay, from the peer it names.
    disco::CallMeMaybe cmm{{netip::AddrPort::Parse("127.0.0.1:9").value()}};
    co_await f.SendUDP(f.Sealed(cmm));
    EXPECT_EQ(f.log.Count("[unexpected] CallMeMaybe packets should only come via ZEZE"), 1u);
    const auto badNode = Count("magicsock_disco_recv_callmemaybe_bad_node");
    f.ViaRelay(f.Sealed(cmm), key::NewNode().Public());
    EXPECT_EQ(Count("magicsock_disco_recv_callmemaybe_bad_node"), badNode + 1);
    co_await Sleep(20ms);
    EXPECT_TRUE(f.PeerEP()->endpointStateMap.empty());

    // A flood of bad packets leaves no trace in the log and no state.
    const size_t lines = f.log.lines.size();
    for (int i = 0; i < 500; i++) {
      f.ViaRelay(garbled, f.peer.Key);
      f.ViaRelay(f.Sealed(cmm), key::NewNode().Public());
    }
    EXPECT_LE(f.log.lines.size() - lines, 3u);
    co_await f.Close();
  });
}

TEST(DiscoveryTest, CallMeMaybeCandidatesAreFilteredAndCapped) {
  RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    DiscoFixture f(io);
    // Thousands of endpoints, among them ones never worth a ping. Loopback
    // stands for real addresses so that no ping leaves the machine.
    disco::CallMeMaybe cmm;
    cmm.MyNumber = {
        netip::AddrPort::Parse("224.0.0.1:41641").value(),      // multicast
        netip::AddrPort::Parse("127.3.3.40:900").value(),       // the relay pseudo-address
        netip::AddrPort::Parse("0.0.0.0:41641").value(),        // unspecified
        netip::AddrPort::Parse("127.0.0.2:0").value(),          // no port
        netip::AddrPort::Parse("[fe80::1]:41641").value(),      // link-local without zone
        netip::AddrPort::Parse("255.255.255.255:41641").value(),
    };
    for (int i = 0; i < 3000; i++) {
      cmm.MyNumber.emplace_back(netip::Addr::V4({127, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)}), 41641);
    }
    f.ViaRelay(f.Sealed(cmm), f.peer.Key);
    co_await Sleep(50ms);
    const auto& cands = f.PeerEP()->endpointStateMap;
    EXPECT_EQ(cands.size(), kMaxCandidates);
    for (const auto& [ap, st] : cands) {
      EXPECT_EQ(ap.addr().As4()[1], 1) << ap.String();
      EXPECT_NE(st.lastPing, Mono{}) << "every candidate is pinged at once";
    }
    // The next list replaces the previous one.
    f.ViaRelay(f.Sealed(disco::CallMeMaybe{{netip::AddrPort::Parse("127.0.0.9:41641").value()}}), f.peer.Key);
    co_await Sleep(20ms);
    EXPECT_EQ(cands.size(), 1u);
    co_await f.Close();
  });
}

TEST(DiscoveryTest, BetterAddr) {
  using std::chrono::microseconds;
  auto q = [](std::string_view ap, microseconds latency, uint32_t vni = 0) {
    return addrQuality{epAddr{netip::AddrPort::Parse(ap).value(), vni}, {}, latency, kDefaultWireMTU};
  };
  struct Case {
    std::string name;
    addrQuality a, b;
    bool better;
  };
  const Case cases[] = {
      {"anything beats nothing", q("192.0.2.1:1", 20ms), {}, true},
      {"nothing beats nothing", {}, q("192.0.2.1:1", 20ms), false},
      {"1 % faster is not worth a switch", q("192.0.2.2:1", microseconds(19900)), q("192.0.2.1:1", 20ms), false},
      {"much faster", q("192.0.2.2:1", 10ms), q("192.0.2.1:1", 20ms), true},
      {"slower", q("192.0.2.2:1", 30ms), q("192.0.2.1:1", 20ms), false},
      {"private beats public at equal latency", q("192.168.1.5:1", 20ms), q("192.0.2.1:1", 20ms), true},
      {"public does not beat private", q("192.0.2.1:1", 20ms), q("192.168.1.5:1", 20ms), false},
      {"IPv6 beats IPv4 at equal latency", q("[2001:db8::1]:1", 20ms), q("192.0.2.1:1", 20ms), true},
      {"loopback beats private", q("127.0.0.1:1", 20ms), q("10.0.0.1:1", 20ms), true},
      {"plain UDP beats a peer relay", q("192.0.2.1:1", 50ms), q("192.0.2.2:1", 1ms, MakeVNI(7)), true},
      {"a peer relay never beats plain UDP", q("192.0.2.2:1", 1ms, MakeVNI(7)), q("192.0.2.1:1", 50ms), false},
  };
  for (const auto& c : cases) EXPECT_EQ(betterAddr(c.a, c.b), c.better) << c.name;
  auto bigger = q("192.0.2.1:1", 20ms);
  bigger.wireMTU = 1500;
  EXPECT_TRUE(betterAddr(bigger, q("192.0.2.1:1", 20ms))) << "same path, larger MTU";
}

}  // namespace
}  // namespace magicsock
