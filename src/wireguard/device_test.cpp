/*
 * Exercises Device end to end with two or three in-memory nodes that share one fake clock and one
 * Net. Each Node wraps a Device over a MemBind, which copies every sent datagram into the Net
 * queue and log; Pump delivers the queue to the addressed nodes until nothing is left, and Run
 * advances the clock in steps, ticking both devices and pumping after each. Knows installs lookup
 * and routing callbacks that read each node's maps, so peers appear on demand. The tests cover
 * handshakes, padding, batching, priority messages, drop paths, timers, cookies, peer management
 * and Close.
 */
#include "wireguard/device.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace wireguard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

using FakeClock = ManualClock;

// The node id is the whole address: DstToBytes yields one byte, which is what the device binds
// cookies to.
struct MemEndpoint : Endpoint {
  explicit MemEndpoint(int node) : node(node) {}
  std::string DstToString() const override { return "node" + std::to_string(node); }
  std::vector<uint8_t> DstToBytes() const override { return {uint8_t(node)}; }
  int node;
};

struct Datagram {
  int from, to;
  std::vector<uint8_t> bytes;
};

// Datagrams in flight between the nodes of one test, delivered by Pump.
struct Net {
  std::deque<Datagram> queue;
  std::vector<Datagram> sent;
  // One entry per Send call, holding its datagram count, so the batching test can see how packets
  // were grouped.
  std::vector<size_t> sends;  // datagrams per Send call
  // Pump skips datagrams addressed to a node marked true here; operator[] makes unlisted nodes
  // reachable.
  std::map<int, bool> unreachable;
};

// Records each datagram without its headroom, so recorded bytes start with the message type and
// their size is the wire size.
class MemBind : public Bind {
 public:
  MemBind(Net& net, int self) : net_(net), self_(self) {}
  util::Error Send(std::span<const std::span<uint8_t>> buffers, const EndpointPtr& endpoint,
                   size_t offset) override {
    // Every Send in these tests must use the device's headroom offset.
    EXPECT_EQ(offset, kSendHeadroom);
    int to = static_cast<MemEndpoint&>(*endpoint).node;
    net_.sends.push_back(buffers.size());
    for (auto b : buffers) {
      Datagram d{self_, to, std::vector<uint8_t>(b.begin() + offset, b.end())};
      net_.sent.push_back(d);
      net_.queue.push_back(std::move(d));
    }
    return {};
  }
  // ParseEndpoint always fails with an error.
  util::Result<EndpointPtr> ParseEndpoint(std::string_view) override {
    return util::Error::New("not used");
  }

 private:
  Net& net_;
  int self_;
};

// Builds a minimal IPv4 header: 0x45 (version 4, five-word header), total length big-endian in
// bytes 2 and 3, protocol 17 at byte 9, source and destination at 12 and 16; no checksum is
// written. For total 1419 (0x58B), p[2] is 0x05 and p[3] is 0x8B. `total` must be at least 20.
std::vector<uint8_t> Packet(const char* src, const char* dst, size_t total, uint8_t fill = 0xab) {
  std::vector<uint8_t> p(total, fill);
  p[0] = 0x45;
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  p[9] = 17;
  auto s = IPAddr::Parse(src), d = IPAddr::Parse(dst);
  std::copy_n(s->bytes.begin(), 4, p.begin() + 12);
  std::copy_n(d->bytes.begin(), 4, p.begin() + 16);
  return p;
}

// Fields are declared so that bind comes before device, which keeps a reference to it. The
// session-state callback captures `this`, so a Node must not be moved.
struct Node {
  Node(Net& net, std::shared_ptr<FakeClock> clock, int id, const char* addr, DeviceOptions options = {})
      : id(id), addr(addr), bind(net, id), device(bind, WithClock(std::move(options), clock)) {
    private_key = GeneratePrivateKey();
    public_key = PublicKeyOf(private_key);
    device.SetPrivateKey(private_key);
    device.SetSessionStateFunc([this](PeerSessionState s, const Key&) { states.push_back(s); });
    // Up returns an error value that is false on success; the Close test expects it to be true
    // after Close.
    EXPECT_FALSE(device.Up());
  }
  static DeviceOptions WithClock(DeviceOptions o, std::shared_ptr<FakeClock> clock) {
    o.Clock = std::move(clock);
    return o;
  }
  // Hands a datagram to the device, keeping the packet it carried.
  void Receive(Datagram& d) {
    std::span<const uint8_t> plain = device.Receive(d.bytes, std::make_shared<MemEndpoint>(d.from));
    if (!plain.empty()) inbound.emplace_back(plain.begin(), plain.end());
  }
  // This node knows `other` as a peer owning its address.
  void Knows(const Node& other) {
    // The peer gets only the other node's /32, a zero preshared key and its endpoint; calling
    // Knows again re-installs callbacks that read the whole maps, so every known node stays
    // reachable.
    known[other.public_key] = PeerConfig{{*Prefix::Parse(std::string(other.addr) + "/32")}, {},
                                         std::make_shared<MemEndpoint>(other.id)};
    routes[other.addr] = other.public_key;
    device.SetPeerLookupFunc([this](const Key& k) -> std::optional<PeerConfig> {
      auto it = known.find(k);
      if (it == known.end()) return std::nullopt;
      return it->second;
    });
    // Routing looks only at the destination address, as a string.
    device.SetPeerByDestinationFunc([this](const IPAddr&, const IPAddr& dst, auto) -> std::optional<Key> {
      auto it = routes.find(dst.String());
      if (it == routes.end()) return std::nullopt;
      return it->second;
    });
  }

  int id;
  const char* addr;
  MemBind bind;
  Device device;
  Key private_key, public_key;
  std::map<Key, PeerConfig> known;
  std::map<std::string, Key> routes;
  std::vector<std::vector<uint8_t>> inbound;
  std::vector<PeerSessionState> states;
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a = std::make_unique<Node>(net, clock, 0, "10.0.0.1");
    b = std::make_unique<Node>(net, clock, 1, "10.0.0.2", b_options);
    a->Knows(*b);
    b->Knows(*a);
  }
  // Ids 0, 1 and 2 map to a, b and c; c is null unless a test creates it.
  Node& node(int id) { return id == 0 ? *a : id == 1 ? *b : *c; }
  // Keeps going until the queue is empty, so replies produced while delivering are delivered too;
  // dropped datagrams are not counted.
  int Pump() {
    int delivered = 0;
    while (!net.queue.empty()) {
      Datagram d = std::move(net.queue.front());
      net.queue.pop_front();
      if (net.unreachable[d.to]) continue;
      node(d.to).Receive(d);
      delivered++;
    }
    return delivered;
  }
  // One packet to b starts the handshake; the packet is staged and must reach b once the session
  // is up.
  void Establish() {
    a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
    Pump();
    ASSERT_EQ(b->inbound.size(), 1u);
  }
  // Filters the log by the first four bytes, the message type word.
  std::vector<Datagram> SentBy(int from, uint32_t type) {
    std::vector<Datagram> out;
    for (auto& d : net.sent)
      if (d.from == from && LoadLE32(d.bytes.data()) == type) out.push_back(d);
    return out;
  }
  // Advances time in small steps, running both devices' timers.
  void Run(Duration total, Duration step = milliseconds(100)) {
    for (Duration t{}; t < total; t += step) {
      clock->Advance(step);
      a->device.Tick();
      b->device.Tick();
      Pump();
    }
  }

  Net net;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  DeviceOptions b_options;
  std::unique_ptr<Node> a, b, c;
};

// A 100-byte packet pads to 112 and travels as 16 + 112 + 16 bytes; 1419 would pad to 1424, but
// the cap of 1420 wins. a goes through handshaking while b, the responder, reports established
// only. a sends just one transport message, the staged packet, so no separate keepalive follows
// the response.
TEST_F(DeviceTest, HandshakeThenDataBothWaysWithPadding) {
  auto to_b = Packet("10.0.0.1", "10.0.0.2", 100);
  a->device.SendPacket(to_b);
  Pump();
  ASSERT_EQ(b->inbound, std::vector<std::vector<uint8_t>>{to_b});
  auto to_a = Packet("10.0.0.2", "10.0.0.1", 1419, 0xcd);
  b->device.SendPacket(to_a);
  Pump();
  ASSERT_EQ(a->inbound, std::vector<std::vector<uint8_t>>{to_a});

  EXPECT_EQ(a->states, (std::vector{PeerSessionState::kHandshaking, PeerSessionState::kEstablished}));
  EXPECT_EQ(b->states, (std::vector{PeerSessionState::kEstablished}));
  EXPECT_EQ(a->device.metrics().initiation_tx_attempt_initial, 1u);
  EXPECT_EQ(a->device.metrics().handshake_initiator_completed, 1u);
  EXPECT_EQ(b->device.metrics().response_tx_attempt, 1u);
  EXPECT_EQ(b->device.metrics().handshake_responder_completed, 1u);

  // Padding: to a multiple of 16, but never past the MTU (1420).
  auto a_data = SentBy(0, kMessageTransport), b_data = SentBy(1, kMessageTransport);
  ASSERT_EQ(a_data.size(), 1u);
  EXPECT_EQ(a_data[0].bytes.size(), 16u + 112 + 16);
  ASSERT_EQ(b_data.size(), 1u);
  EXPECT_EQ(b_data[0].bytes.size(), 16u + 1420 + 16);

  auto stats = a->device.Stats(b->public_key);
  ASSERT_TRUE(stats);
  // Byte counts are wire sizes without headroom: a sent one initiation and one transport, and
  // received one response and b's transport.
  EXPECT_EQ(stats->tx_bytes, kInitiationSize + a_data[0].bytes.size());
  EXPECT_EQ(stats->rx_bytes, kResponseSize + b_data[0].bytes.size());
  // No time has passed, so both last-handshake stamps equal the fake wall clock.
  EXPECT_EQ(stats->last_handshake, clock->wall);
  EXPECT_EQ(b->device.Stats(a->public_key)->last_handshake, clock->wall);
}

// Expected Send calls: 3 to b, 1 to c, the 300-byte packet alone, since the 4000-byte one is too
// large for a 2112-byte slot and the batch is flushed before it goes out alone, then 64 full slots
// and the remaining 6 of the 70.
TEST_F(DeviceTest, BatchesReachTheBindOneSendPerRunOfAnEndpoint) {
  c = std::make_unique<Node>(net, clock, 2, "10.0.0.3");
  a->Knows(*c);
  c->Knows(*a);
  // A session with c is set up first, so the batch below is not held up by a handshake.
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.3", 60));
  Pump();
  Establish();
  net.sends.clear();
  // Two runs to b around one to c, a packet too large for a batch slot in
  // the middle of b's second run, and more than one batch holds.
  std::vector<std::vector<uint8_t>> packets;
  for (int i = 0; i < 3; i++) packets.push_back(Packet("10.0.0.1", "10.0.0.2", 100 + i, uint8_t(i)));
  packets.push_back(Packet("10.0.0.1", "10.0.0.3", 200));
  packets.push_back(Packet("10.0.0.1", "10.0.0.2", 300));
  packets.push_back(Packet("10.0.0.1", "10.0.0.2", 4000, 0x77));
  for (int i = 0; i < 70; i++) packets.push_back(Packet("10.0.0.1", "10.0.0.2", 1280, uint8_t(i)));
  // Changing the first byte to 0x15 makes the version 1, so the device skips this one packet.
  packets.push_back(Packet("10.0.0.1", "10.0.0.2", 20));  // a malformed one is skipped, not the batch
  packets.back()[0] = 0x15;
  std::vector<std::span<const uint8_t>> spans(packets.begin(), packets.end());
  a->device.SendPackets(spans);
  EXPECT_EQ(net.sends, (std::vector<size_t>{3, 1, 1, 1, 64, 6}));
  b->inbound.clear();
  Pump();
  // What b must receive: every packet except the malformed last one and the one addressed to c at
  // position 3, in the order sent, the 4000-byte one included.
  std::vector<std::vector<uint8_t>> to_b = packets, to_c;
  to_b.pop_back();
  to_c.push_back(to_b[3]);
  to_b.erase(to_b.begin() + 3);
  EXPECT_EQ(b->inbound, to_b);
  EXPECT_EQ(c->inbound.back(), to_c[0]);
}

// The priority packet reaches b ahead of the staged data, and the callback runs once per new
// session.
TEST_F(DeviceTest, PriorityMessageIsSentFirstOnEveryNewSession) {
  auto prio = Packet("10.0.0.1", "10.0.0.2", 33, 0x11);
  int asked = 0;
  a->device.SetPriorityMessageFunc([&](const Key& peer) {
    EXPECT_EQ(peer, b->public_key);
    asked++;
    return prio;
  });
  auto data = Packet("10.0.0.1", "10.0.0.2", 60);
  a->device.SendPacket(data);
  Pump();
  EXPECT_EQ(b->inbound, (std::vector{prio, data}));
  EXPECT_EQ(asked, 1);
  // A rekey is a new session and announces itself again.
  clock->Advance(kRekeyAfterTime + seconds(1));
  a->device.SendPacket(data);
  Pump();
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(b->inbound.size(), 4u);
}

TEST_F(DeviceTest, DropsReplaysForeignSourcesAndMalformedDatagrams) {
  Establish();
  auto transport = SentBy(0, kMessageTransport).back().bytes;
  // The same transport bytes again are refused by the replay window and counted.
  b->device.Receive(transport, std::make_shared<MemEndpoint>(0));
  EXPECT_EQ(b->inbound.size(), 1u);
  EXPECT_EQ(b->device.metrics().transport_rx_dropped_replay, 1u);

  // Authenticated, but from an address the peer does not own.
  a->device.SendPacket(Packet("10.9.9.9", "10.0.0.2", 60));
  Pump();
  EXPECT_EQ(b->inbound.size(), 1u);

  auto flip = [&](size_t at) {
    auto d = transport;
    d[at] ^= 1;
    return d;
  };
  // Byte 1 is one of the three bytes that must be zero after the type byte.
  auto reserved = transport;
  reserved[1] = 1;
  auto unknown_index = transport;
  // A receiver index one higher names nothing on b.
  StoreLE32(unknown_index.data() + 4, LoadLE32(transport.data() + 4) + 1);
  // All bytes 4, so the type word's reserved bytes are nonzero and the message type is unknown.
  std::vector<uint8_t> huge(70000, 4);
  std::vector<uint8_t> initiation(kInitiationSize - 1, 0);
  initiation[0] = 1;
  // In order: empty, shorter than the type word, unknown type 5, an initiation one byte short, a
  // transport one byte below the minimum, reserved bytes set, unknown index, a flipped ciphertext
  // byte, a flipped tag byte, a flipped header byte after the receiver index, and an oversized
  // datagram.
  const std::vector<std::vector<uint8_t>> bad = {
      {}, {4, 0, 0}, {5, 0, 0, 0, 1, 2, 3}, initiation, std::vector<uint8_t>(transport.begin(), transport.begin() + 31),
      reserved, unknown_index, flip(20), flip(transport.size() - 1), flip(9), huge,
  };
  for (auto d : bad) b->device.Receive(d, std::make_shared<MemEndpoint>(0));
  EXPECT_EQ(b->inbound.size(), 1u);
  EXPECT_TRUE(net.queue.empty()) << "bad input is never answered";
  // Outbound nonsense is dropped too.
  a->device.SendPacket(std::vector<uint8_t>{0x45, 0, 0});
  a->device.SendPacket(std::vector<uint8_t>(20, 0x60));
  EXPECT_TRUE(net.queue.empty());

  // The session survives all of it.
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  Pump();
  EXPECT_EQ(b->inbound.size(), 2u);
}

// b's lookup has no entry for c, so c's initiation finds no peer and gets no response; c stays
// handshaking.
TEST_F(DeviceTest, UnknownPeersAndWrongKeysGetNoAnswer) {
  c = std::make_unique<Node>(net, clock, 2, "10.0.0.3");
  c->Knows(*b);  // but b does not know c
  c->device.SendPacket(Packet("10.0.0.3", "10.0.0.2", 60));
  Pump();
  EXPECT_TRUE(SentBy(1, kMessageResponse).empty());
  EXPECT_EQ(c->states, std::vector{PeerSessionState::kHandshaking});

  // A thinks b has another key: b cannot even check the MAC.
  Node impostor(net, clock, 1, "10.0.0.2");
  a->known.clear();
  a->Knows(impostor);
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  Pump();
  EXPECT_TRUE(SentBy(1, kMessageResponse).empty());
  EXPECT_TRUE(b->inbound.empty());
}

// b has received data and has nothing to answer with, so after kKeepaliveTimeout it sends an empty
// keepalive of exactly kTransportMinSize, which yields nothing on a.
TEST_F(DeviceTest, KeepaliveAfterReceivingAndNewHandshakeWhenUnanswered) {
  Establish();
  size_t before = SentBy(1, kMessageTransport).size();
  Run(kKeepaliveTimeout + milliseconds(100));
  auto sent = SentBy(1, kMessageTransport);
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back().bytes.size(), kTransportMinSize) << "an empty, unpadded keepalive";
  EXPECT_EQ(a->inbound.size(), 0u);

  // Data into silence: after 15 s without a reply, a new handshake.
  net.unreachable[0] = true;
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  Pump();
  Run(kKeepaliveTimeout + kRekeyTimeout - milliseconds(200));
  EXPECT_EQ(a->device.metrics().initiation_tx_attempt_initial, 1u);
  Run(milliseconds(300));
  EXPECT_EQ(a->device.metrics().initiation_tx_attempt_initial, 2u);
}

TEST_F(DeviceTest, RetransmitsWithJitterThenGivesUp) {
  net.unreachable[1] = true;
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  int retries = 0;
  Mono last = clock->now;
  // Each retry deadline lies in [kRekeyTimeout, kRekeyTimeout + kRekeyTimeoutJitterMax) after the
  // previous one; the test jumps straight to it and expects a retry counted each time until the
  // handshake is reported failed.
  while (a->states.back() != PeerSessionState::kHandshakeFailed) {
    auto next = a->device.NextDeadline();
    ASSERT_TRUE(next);
    ASSERT_GE(*next - last, kRekeyTimeout);
    ASSERT_LT(*next - last, kRekeyTimeout + kRekeyTimeoutJitterMax);
    clock->now = *next;
    a->device.Tick();
    if (a->states.back() == PeerSessionState::kHandshakeFailed) break;
    ASSERT_EQ(a->device.metrics().initiation_tx_attempt_retry, uint64_t(++retries));
    last = *next;
    // Guards the loop from running forever.
    ASSERT_LT(retries, 100);
  }
  // Eighteen retries after the initial initiation, then failure.
  EXPECT_EQ(retries, 18);
  EXPECT_EQ(a->device.metrics().initiation_tx_attempt_initial, 1u);
  // Only the key-erasure timer remains.
  EXPECT_EQ(*a->device.NextDeadline() - clock->now, kZeroKeysAfter);
}

TEST_F(DeviceTest, SessionsExpireAndKeysAreErased) {
  Establish();
  // A packet sealed now but delivered after the reject time is refused.
  net.unreachable[1] = true;
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  auto late = SentBy(0, kMessageTransport).back().bytes;
  net.queue.clear();
  net.unreachable[1] = false;
  clock->Advance(kRejectAfterTime);
  b->device.Receive(late, std::make_shared<MemEndpoint>(0));
  EXPECT_EQ(b->inbound.size(), 1u);

  // Without a new handshake, every key is erased after three reject times.
  net.unreachable[0] = net.unreachable[1] = true;
  // Time since the handshake totals kZeroKeysAfter minus one second here and kZeroKeysAfter plus
  // one second after the next Run, bracketing the erasure.
  Run(kZeroKeysAfter - kRejectAfterTime - seconds(1), seconds(1));
  EXPECT_NE(b->states.back(), PeerSessionState::kNoSession);
  Run(seconds(2), seconds(1));
  EXPECT_EQ(a->states.back(), PeerSessionState::kNoSession);
  EXPECT_EQ(b->states.back(), PeerSessionState::kNoSession);
  net.unreachable[0] = net.unreachable[1] = false;
  uint64_t initial = a->device.metrics().initiation_tx_attempt_initial;
  // After erasure a fresh initial handshake is needed, and the data reaches b through it.
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  Pump();
  EXPECT_EQ(a->device.metrics().initiation_tx_attempt_initial, initial + 1);
  EXPECT_EQ(b->inbound.size(), 2u);
}

TEST_F(DeviceTest, CrossingInitiationsSettleOnOneSession) {
  // Both sides start a handshake at the same moment; each answer names an
  // initiation the other has replaced. The retry jitter breaks the tie.
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  b->device.SendPacket(Packet("10.0.0.2", "10.0.0.1", 60));
  Pump();
  // One-millisecond steps let the retry jitter separate the two sides' timers.
  Run(seconds(30), milliseconds(1));
  EXPECT_EQ(a->inbound.size(), 1u);
  EXPECT_EQ(b->inbound.size(), 1u);
  EXPECT_EQ(a->states.back(), PeerSessionState::kEstablished);
  EXPECT_EQ(b->states.back(), PeerSessionState::kEstablished);
}

TEST(DeviceUnderLoad, CookieReplyThenRetryWithMac2) {
  Net net;
  auto clock = std::make_shared<FakeClock>();
  DeviceOptions loaded;
  // With 0, the first MAC1-valid handshake message already puts b under load, so every initiation
  // needs a valid MAC2.
  loaded.UnderLoadHandshakesPerSecond = 0;
  Node a(net, clock, 0, "10.0.0.1"), b(net, clock, 1, "10.0.0.2", loaded);
  a.Knows(b);
  b.Knows(a);
  auto pump = [&] {
    while (!net.queue.empty()) {
      Datagram d = std::move(net.queue.front());
      net.queue.pop_front();
      (d.to == 0 ? a : b).Receive(d);
    }
  };
  a.device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  pump();
  // The first initiation has no cookie: b answers with a cookie reply, not a response.
  EXPECT_EQ(b.device.metrics().cookie_reply_tx_attempt, 1u);
  EXPECT_EQ(b.device.metrics().response_tx_attempt, 0u);
  // a's retry carries MAC2 from the cookie it received, so b admits it without another cookie
  // reply.
  clock->now = *a.device.NextDeadline();
  a.device.Tick();
  pump();
  EXPECT_EQ(b.device.metrics().cookie_reply_tx_attempt, 1u);
  EXPECT_EQ(b.device.metrics().response_tx_attempt, 1u);
  EXPECT_EQ(b.inbound.size(), 1u) << "the staged packet follows the handshake";
}

TEST_F(DeviceTest, RemovalUpdateAndHandshakeMark) {
  Establish();
  // Removing a makes b report no session and drop the key pair's index, so a's next packet on the
  // old session is ignored.
  b->device.RemovePeer(a->public_key);
  EXPECT_FALSE(b->device.HasPeer(a->public_key));
  EXPECT_EQ(b->states.back(), PeerSessionState::kNoSession);
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  Pump();
  EXPECT_EQ(b->inbound.size(), 1u) << "the removed peer's session is gone";

  // A mark forces a handshake although a's session still looks fine to a.
  clock->Advance(kRekeyTimeout);
  // The mark makes a's next send start a new initial handshake; b creates a again through its
  // lookup function.
  a->device.MarkPeerForHandshake(b->public_key);
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  Pump();
  EXPECT_EQ(a->device.metrics().initiation_tx_attempt_initial, 2u);
  EXPECT_TRUE(b->device.HasPeer(a->public_key)) << "created again on demand";
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  Pump();
  EXPECT_EQ(b->inbound.size(), 2u);

  EXPECT_TRUE(b->device.UpdatePeer(a->public_key, {*Prefix::Parse("10.0.0.0/24")}, {}));
  a->device.SendPacket(Packet("10.0.0.7", "10.0.0.2", 60));
  Pump();
  EXPECT_EQ(b->inbound.size(), 3u);
  EXPECT_FALSE(b->device.UpdatePeer(Key{}, {}, {}));
}

TEST_F(DeviceTest, CloseErasesEverythingAndStopsTraffic) {
  Establish();
  // After Close the device has no peers, Up reports an error, and a send produces no datagram.
  a->device.Close();
  EXPECT_TRUE(a->device.PeerKeys().empty());
  EXPECT_TRUE(a->device.Up());
  a->device.SendPacket(Packet("10.0.0.1", "10.0.0.2", 60));
  EXPECT_TRUE(net.queue.empty());
}

}  // namespace
}  // namespace wireguard
