// Discovery messages: exact wire layouts, round trips of every type, the
// table of malformed plaintexts, and sealed packets.
#include "disco/disco.h"

#include <gtest/gtest.h>

#include "util/format.h"

namespace disco {
namespace {

// Parses "address:port" text; every literal in these tests is a valid endpoint.
netip::AddrPort AP(std::string_view s) { return netip::AddrPort::Parse(s).value(); }

// Reads pairs of hex digits, skipping spaces before each pair, so "0100 0102" gives 01 00 01 02;
// the spaces only mark field boundaries.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    while (h[i] == ' ') i++;
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Appends to an empty buffer, so the result is exactly the encoded message: type byte, version
// byte, then the body.
std::vector<uint8_t> Marshal(const Message& m) {
  std::vector<uint8_t> b;
  return AppendMarshal(b, m);
}

// Every one of the 32 bytes is fill, which makes each key easy to spot in the expected bytes.
key::DiscoPublic KeyOf(uint8_t fill) {
  std::array<uint8_t, 32> raw;
  raw.fill(fill);
  return key::DiscoPublicFromRaw32(raw);
}

// Bytes 01, 02, … make the transaction ID recognisable in the expected hex, where it spans 01 to
// 0c.
TxIDBytes Tx() {
  TxIDBytes t;
  for (size_t i = 0; i < t.size(); i++) t[i] = static_cast<uint8_t>(i + 1);
  return t;
}

TEST(DiscoTest, WireLayouts) {
  std::array<uint8_t, 32> nk{};
  nk.fill(0xAB);
  Ping ping{Tx(), key::NodePublicFromRaw32(nk), 3};
  // Type 1, version 0, the transaction ID, the 32-byte node key, then the 3 requested zero padding
  // bytes.
  std::vector<uint8_t> want = Hex("0100 0102030405060708090a0b0c");
  want.insert(want.end(), 32, 0xAB);
  want.insert(want.end(), 3, 0);
  EXPECT_EQ(Marshal(ping), want);
  // Without a key or padding a ping is 2 + 12 = 14 bytes; the key adds 32 for 46.
  EXPECT_EQ(Marshal(Ping{Tx(), {}, 0}).size(), 14u);
  EXPECT_EQ(Marshal(Ping{Tx(), key::NodePublicFromRaw32(nk), 0}).size(), 46u);

  // IPv4 goes out IPv4-mapped, and the family survives the round trip.
  const Pong pong{Tx(), AP("192.0.2.1:41641")};
  EXPECT_EQ(Marshal(pong), Hex("0200 0102030405060708090a0b0c 00000000000000000000ffffc0000201 a2a9"));
  auto back = Parse(Marshal(pong));
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(std::get<Pong>(*back).Src.addr().Is4());
  EXPECT_EQ(std::get<Pong>(*back), pong);

  // Each endpoint is a 16-byte address followed by a big-endian port: 7 as 0007 and 258 as 0102,
  // with no count or separator.
  EXPECT_EQ(Marshal(CallMeMaybe{{AP("[2001:db8::1]:7"), AP("10.0.0.1:258")}}),
            Hex("0300 20010db8000000000000000000000001 0007 00000000000000000000ffff0a000001 0102"));

  BindUDPRelayEndpointChallenge ch;
  ch.VNI = 0x010203;
  ch.Generation = 7;
  ch.RemoteKey = KeyOf(0x11);
  ch.Challenge.fill(0x22);
  const auto b = Marshal(ch);
  // The 72-byte body is 4 for the VNI, 4 for the generation and two 32-byte values.
  ASSERT_EQ(b.size(), 2u + 72u);
  // VNI 0x010203 is padded to four big-endian bytes, followed by generation 7.
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 10), Hex("0500 00010203 00000007"));

  AllocateUDPRelayEndpointResponse resp;
  resp.Generation = 9;
  resp.ServerDisco = KeyOf(1);
  resp.ClientDisco = {KeyOf(2), KeyOf(3)};
  resp.LamportID = 0x0102030405060708;
  resp.VNI = 5;
  resp.BindLifetime = 1;
  resp.SteadyStateLifetime = -1;
  resp.AddrPorts = {AP("192.0.2.9:1")};
  const auto r = Marshal(resp);
  // A 4-byte generation, then the 124-byte endpoint record (three 32-byte keys, then 8 + 4 + 8 +
  // 8), then one 18-byte address.
  ASSERT_EQ(r.size(), 2u + 4u + 124u + 18u);
  // Skipping the type, the generation and the 96 key bytes leaves LamportID, VNI 5, bind lifetime
  // 1 and steady-state lifetime −1, the last written as all-ones two's complement.
  EXPECT_EQ(std::vector<uint8_t>(r.begin() + 6 + 96, r.begin() + 6 + 124),
            Hex("0102030405060708 00000005 0000000000000001 ffffffffffffffff"));
}

TEST(DiscoTest, RoundTripsEveryType) {
  CallMeMaybeVia via;
  via.ServerDisco = KeyOf(4);
  via.ClientDisco = {KeyOf(5), KeyOf(6)};
  via.LamportID = 42;
  via.VNI = 0xFFFFFF;
  via.BindLifetime = 5'000'000'000;
  via.SteadyStateLifetime = 300'000'000'000;
  via.AddrPorts = {AP("192.0.2.1:1"), AP("[2001:db8::2]:2")};
  AllocateUDPRelayEndpointResponse resp;
  // Copies the shared endpoint fields, so resp differs from via only by its generation and type.
  static_cast<UDPRelayEndpoint&>(resp) = via;
  resp.Generation = 3;
  BindUDPRelayEndpoint bind;
  bind.VNI = 1;
  bind.RemoteKey = KeyOf(7);
  BindUDPRelayEndpointAnswer answer;
  answer.Challenge.fill(9);
  std::array<uint8_t, 32> nk;
  nk.fill(1);
  // Covers both ping forms, an IPv6 pong, and relay values at their limits: VNI 0xFFFFFF and
  // lifetimes too large for 32 bits.
  const std::vector<Message> messages = {
      Ping{Tx(), key::NodePublicFromRaw32(nk), 100},
      Ping{Tx(), {}, 0},
      Pong{Tx(), AP("[2001:db8::5]:41641")},
      CallMeMaybe{{AP("198.51.100.7:5000")}},
      bind,
      BindUDPRelayEndpointChallenge{},
      answer,
      via,
      AllocateUDPRelayEndpointRequest{{KeyOf(8), KeyOf(9)}, 77},
      resp,
  };
  for (const auto& m : messages) {
    auto back = Parse(Marshal(m));
    ASSERT_TRUE(back.ok()) << MessageSummary(m) << ": " << back.error().Message();
    EXPECT_EQ(*back, m) << MessageSummary(m);
  }
}

TEST(DiscoTest, MalformedPlaintexts) {
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    std::string err;  // empty: parses
  };
  // Type 7, version 0, and a zero-filled 124-byte record; relay142 adds one zero 18-byte address
  // and relayOdd one more stray byte.
  std::vector<uint8_t> relay124 = Hex("0700");
  relay124.resize(2 + 124);
  std::vector<uint8_t> relay142 = relay124;
  relay142.resize(2 + 142);
  std::vector<uint8_t> relayOdd = relay142;
  relayOdd.push_back(0);
  const Case cases[] = {
      {"empty", {}, "short message"},
      {"type only", {0x01}, "short message"},
      {"unknown type", {0x0A, 0x00}, "unknown message type 0x0a"},
      {"type zero", {0x00, 0x00}, "unknown message type 0x00"},
      {"ping without txid", Hex("0100 0102"), "short message"},
      {"pong without src", Hex("0200 0102030405060708090a0b0c 0000"), "short message"},
      {"bind short", Hex("0400 00000001"), "short message"},
      {"challenge short", Hex("0500"), "short message"},
      {"relay endpoint without addresses", relay124, "short message"},
      {"relay endpoint one address", relay142, ""},
      {"relay endpoint partial address", relayOdd, "short message"},
      {"alloc request short", Hex("0800 00"), "short message"},
      {"alloc response short", Hex("0900 000000"), "short message"},
      {"alloc response without record", Hex("0900 00000001"), "short message"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    if (c.err.empty()) {
      EXPECT_TRUE(r.ok()) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
}

TEST(DiscoTest, LenientReadings) {
  // A zero node key counts as padding.
  std::vector<uint8_t> p = Hex("0100 0102030405060708090a0b0c");
  // 32 zero bytes where the node key would sit.
  p.resize(p.size() + 32);
  auto ping = std::get<Ping>(Parse(p).value());
  EXPECT_TRUE(ping.NodeKey.IsZero());
  EXPECT_EQ(ping.Padding, 32u);

  // A call-me-maybe of an unknown version or a ragged body lists nothing.
  for (const auto& in : {Hex("0301 00000000000000000000ffffc000020100ff"), Hex("0300 0000000000000000000000000000000000")}) {
    auto m = Parse(in);
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(std::get<CallMeMaybe>(*m).MyNumber.empty());
  }
  // Newer versions of the relay messages parse to empty messages.
  EXPECT_EQ(std::get<CallMeMaybeVia>(Parse(Hex("0701 00")).value()), CallMeMaybeVia{});

  // Bytes a newer peer appends are ignored.
  auto pong = Hex("0200 0102030405060708090a0b0c 00000000000000000000ffffc0000201 a2a9 ffff");
  // The two trailing ff bytes after the port are dropped without error.
  EXPECT_EQ(std::get<Pong>(Parse(pong).value()).Src, AP("192.0.2.1:41641"));
}

TEST(DiscoTest, Summaries) {
  // The summary shows only the first six bytes of the transaction ID.
  EXPECT_EQ(MessageSummary(Ping{Tx(), {}, 8}), "ping tx=010203040506 padding=8");
  EXPECT_EQ(MessageSummary(Pong{Tx(), {}}), "pong tx=010203040506");
  EXPECT_EQ(MessageSummary(CallMeMaybe{}), "call-me-maybe");
  EXPECT_EQ(MessageSummary(AllocateUDPRelayEndpointResponse{}), "allocate-udp-relay-endpoint-response");
}

TEST(DiscoTest, SealedPackets) {
  const auto a = key::NewDisco(), b = key::NewDisco(), other = key::NewDisco();
  const Message m = Ping{NewTxID(), {}, 0};
  std::vector<uint8_t> pkt;
  AppendPacket(pkt, a.Public(), a.Shared(b.Public()), m);
  // Sealing adds a fixed overhead to the 14-byte ping plaintext.
  ASSERT_EQ(pkt.size(), kPacketOverhead + 14);
  ASSERT_TRUE(LooksLikeDisco(pkt));
  // The sender's key is read from the packet without decrypting it.
  EXPECT_EQ(Sender(pkt), a.Public());
  // b derives from a's public key the same shared key that a used to seal.
  auto plain = Open(pkt, b.Shared(Sender(pkt)));
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(Parse(*plain).value(), m);

  // Another receiver, a flipped bit or a cut packet does not open.
  EXPECT_FALSE(Open(pkt, other.Shared(a.Public())).has_value());
  auto flipped = pkt;
  flipped.back() ^= 1;
  EXPECT_FALSE(Open(flipped, b.Shared(a.Public())).has_value());
  // The packet is cut to the header plus 10 bytes, too little for the sealed body.
  EXPECT_FALSE(Open(std::span(pkt).first(kHeaderLen + 10), b.Shared(a.Public())).has_value());

  // 37 bytes with the magic are not discovery; 38 are.
  std::vector<uint8_t> head(kMagic.begin(), kMagic.end());
  head.resize(37);
  EXPECT_FALSE(LooksLikeDisco(head));
  head.push_back(0);
  EXPECT_TRUE(LooksLikeDisco(head));
  // 38 bytes pass the length and magic check but do not open.
  EXPECT_FALSE(Open(head, b.Shared(a.Public())).has_value());
}

TEST(DiscoTest, PCAPFrame) {
  const auto f = ToPCAPFrame(AP("192.0.2.1:258"), {}, Hex("0102"));
  // After 33 zero bytes come port 258 as 02 01, a 4 as 04 00 ahead of the four address bytes, and
  // payload length 2 as 02 00, all little-endian unlike the message bodies.
  EXPECT_EQ(f, Hex("00" + std::string(64, '0') + "0201 0400 c0000201 0200 0102"));
}

}  // namespace
}  // namespace disco
