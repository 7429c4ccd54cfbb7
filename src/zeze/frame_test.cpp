/*
 * Checks the frame codec and the token bucket against fixed byte inputs: the greeting, frame
 * headers, client-information JSON, application names, sealed information in both directions, and
 * the server frames a client decodes, including short and unknown ones. The Decode helper captures
 * every log line, so a case can check both the message handed out and what was logged.
 */
#include "zeze/frame.h"

#include <gtest/gtest.h>

#include "zeze/ratelimit.h"

namespace zeze {
namespace {

std::vector<uint8_t> Repeat(size_t n, uint8_t b) { return std::vector<uint8_t>(n, b); }

std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Decoded {
  std::optional<ReceivedMessage> msg;
  std::vector<std::string> logs;
};

// One fresh key serves as both the client's private key and the server's public key; these only
// open sealed server information, which no Decode call here passes. A skipped frame leaves msg
// empty, while a decode error fails the expectation.
Decoded Decode(FrameType type, const std::vector<uint8_t>& payload) {
  Decoded d;
  util::Logf logf([&](std::string_view line) { d.logs.emplace_back(line); });
  auto k = key::NewNode();
  auto r = DecodeServerFrame(static_cast<uint8_t>(type), payload, k, k.Public(), logf);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (r) d.msg = *r;
  return d;
}

TEST(FrameTest, ServerGreeting) {
  const auto server = key::NewNode().Public();
  const auto good = ServerKeyPayload(server);
  // Forty bytes: the kMagicLen magic followed by the kKeyLen key.
  ASSERT_EQ(good.size(), 40u);
  struct Case {
    const char* name;
    uint8_t type;
    std::vector<uint8_t> payload;
    bool ok;
  } cases[] = {
      {"exact", 0x01, good, true},
      {"trailing bytes ignored", 0x01, Cat(good, Repeat(60, 7)), true},
      {"one byte short", 0x01, std::vector<uint8_t>(good.begin(), good.end() - 1), false},
      {"wrong type", 0x02, good, false},
      {"wrong magic", 0x01, Cat(Repeat(8, 'Z'), Repeat(32, 1)), false},
      {"zero key", 0x01, Cat(std::vector<uint8_t>(std::begin(kMagic), std::end(kMagic)), Repeat(32, 0)), false},
  };
  // Bytes past the 40 are ignored. A 39-byte payload, the wrong type, eight 'Z' bytes in place of
  // the magic, and the correct magic followed by 32 zero bytes all fail with the same message.
  for (const auto& c : cases) {
    auto r = ParseServerKey(c.type, c.payload);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
    if (c.ok) EXPECT_EQ(*r, server) << c.name;
    else EXPECT_EQ(r.error().Message(), "invalid server greeting") << c.name;
  }
}

TEST(FrameTest, FrameHeader) {
  std::vector<uint8_t> out;
  const std::vector<uint8_t> a{1, 2}, b{3};
  AppendFrame(out, FrameType::SendPacket, {a, b});
  // Parts {1,2} and {3} form one 3-byte payload: type 0x04, then the length as big-endian 00 00 00
  // 03, then 1 2 3.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x04, 0, 0, 0, 3, 1, 2, 3}));
  const uint8_t big[5] = {0x05, 0x01, 0x02, 0x03, 0x04};
  auto h = ParseFrameHeader(std::span<const uint8_t, 5>(big));
  EXPECT_EQ(h.type, 0x05);
  EXPECT_EQ(h.length, 0x01020304u);
}

TEST(FrameTest, ClientInfoKeyOrder) {
  ClientInfo plain;
  // The empty meshKey, false IsProber and empty AppName are left out; the full form fixes the
  // order meshKey, version, CanAckPings, IsProber, AppName.
  EXPECT_EQ(EncodeClientInfo(plain), R"({"version":2,"CanAckPings":false})");
  ClientInfo full;
  full.meshKey = "mk";
  full.CanAckPings = true;
  full.IsProber = true;
  full.AppName = "probe";
  EXPECT_EQ(EncodeClientInfo(full), R"({"meshKey":"mk","version":2,"CanAckPings":true,"IsProber":true,"AppName":"probe"})");
}

TEST(FrameTest, AppNames) {
  // 32 characters is the inclusive limit; a tab is not printable, and the two UTF-8 bytes of an
  // accented letter are not ASCII.
  EXPECT_TRUE(ValidAppName(""));
  EXPECT_TRUE(ValidAppName(std::string(32, 'a')));
  EXPECT_FALSE(ValidAppName(std::string(33, 'a')));
  EXPECT_FALSE(ValidAppName("tab\there"));
  EXPECT_FALSE(ValidAppName("caf\xc3\xa9"));
}

TEST(FrameTest, SealedInformationBothWays) {
  const auto client = key::NewNode(), server = key::NewNode();
  ClientInfo info;
  info.CanAckPings = true;
  info.AppName = "node";
  // The server opens with its private key and learns the client's key from the payload's first
  // kKeyLen bytes; version comes back as 2 without being set.
  auto opened = OpenClientInfo(server, ClientInfoPayload(client, server.Public(), info));
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->key, client.Public());
  EXPECT_TRUE(opened->info.CanAckPings);
  EXPECT_EQ(opened->info.AppName, "node");
  EXPECT_EQ(opened->info.version, 2);

  // A client naming a key it does not hold cannot seal for it.
  auto forged = ClientInfoPayload(client, server.Public(), info);
  const auto other = key::NewNode().Public();
  // Replacing the leading key with another node's makes the server open with the wrong key, so
  // opening fails.
  std::copy(other.Raw().begin(), other.Raw().end(), forged.begin());
  EXPECT_FALSE(OpenClientInfo(server, forged).ok());
  EXPECT_EQ(OpenClientInfo(server, Repeat(31, 0)).error().Message(), "short client info frame");
  // A zero key is refused before any opening is tried (it used to abort).
  auto zero = ClientInfoPayload(client, server.Public(), info);
  // Zeroing only the leading kKeyLen bytes gives its own message, distinct from a failed opening.
  std::fill(zero.begin(), zero.begin() + kKeyLen, 0);
  EXPECT_EQ(OpenClientInfo(server, zero).error().Message(), "zero client key");

  ServerInfoMessage limits{1000, 1500};
  auto si = OpenServerInfo(client, server.Public(), ServerInfoPayload(server, client.Public(), limits));
  ASSERT_TRUE(si.ok()) << si.error().Message();
  EXPECT_EQ(si->TokenBucketBytesPerSecond, 1000u);
  EXPECT_EQ(si->TokenBucketBytesBurst, 1500u);

  // 23 bytes is reported short, and 1048601 is 25 past kMaxInfoLen and reported long; 64 zero
  // bytes pass both length checks but fail to open; sealed non-JSON text opens, then fails to
  // parse.
  EXPECT_EQ(OpenServerInfo(client, server.Public(), Repeat(23, 0)).error().Message(),
            "invalid server info frame: short serverInfo frame");
  EXPECT_EQ(OpenServerInfo(client, server.Public(), Repeat(1048601, 0)).error().Message(),
            "invalid server info frame: long serverInfo frame");
  EXPECT_EQ(OpenServerInfo(client, server.Public(), Repeat(64, 0)).error().Message(),
            "invalid server info frame: failed to open naclbox from server key " + server.Public().String());
  const std::string not_json = "not json";
  auto sealed = server.SealTo(client.Public(), std::span(reinterpret_cast<const uint8_t*>(not_json.data()), not_json.size()));
  EXPECT_TRUE(OpenServerInfo(client, server.Public(), sealed).error().Message().starts_with(
      "invalid server info frame: invalid JSON: "));
}

TEST(FrameTest, ServerFramesAndShortOnes) {
  const auto k = Repeat(32, 0xAB);
  {
    // A packet frame of exactly one key decodes to that source with empty data.
    auto d = Decode(FrameType::RecvPacket, k);
    auto* p = std::get_if<ReceivedPacket>(&*d.msg);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->Data.empty());
    EXPECT_EQ(p->Source.Raw()[0], 0xAB);
  }
  {
    // With only the key the reason is Disconnected; a trailing byte 1 gives NotHere.
    auto d = Decode(FrameType::PeerGone, k);
    EXPECT_EQ(std::get<PeerGoneMessage>(*d.msg).Reason, PeerGoneReason::Disconnected);
    d = Decode(FrameType::PeerGone, Cat(k, {1}));
    EXPECT_EQ(std::get<PeerGoneMessage>(*d.msg).Reason, PeerGoneReason::NotHere);
  }
  {
    std::vector<uint8_t> addr(16, 0);
    addr[10] = addr[11] = 0xff;
    addr[12] = 192, addr[13] = 0, addr[14] = 2, addr[15] = 1;
    addr.push_back(0x01), addr.push_back(0xBB);
    auto d = Decode(FrameType::PeerPresent, Cat(k, addr));
    auto m = std::get<PeerPresentMessage>(*d.msg);
    EXPECT_EQ(m.IPPort, "192.0.2.1:443");
    EXPECT_EQ(m.Flags, 0);
    EXPECT_EQ(m.AppName, "");
    d = Decode(FrameType::PeerPresent, Cat(Cat(k, addr), {0x03, 4, 'n', 'o', 'd', 'e'}));
    m = std::get<PeerPresentMessage>(*d.msg);
    EXPECT_EQ(m.Flags, 3);
    EXPECT_EQ(m.AppName, "node");
    // A length byte of 9 with one byte behind it drops only the name: the message still arrives
    // and one line is logged.
    d = Decode(FrameType::PeerPresent, Cat(Cat(k, addr), {0x03, 9, 'n'}));
    EXPECT_EQ(std::get<PeerPresentMessage>(*d.msg).AppName, "");
    EXPECT_EQ(d.logs, std::vector<std::string>{"[unexpected] short peerPresent app name from ZEZE server"});
    // A name of the right length holding a newline is dropped without a log line.
    d = Decode(FrameType::PeerPresent, Cat(Cat(k, addr), {0x00, 2, 'a', '\n'}));
    EXPECT_EQ(std::get<PeerPresentMessage>(*d.msg).AppName, "");
    EXPECT_TRUE(d.logs.empty());
  }
  {
    // Two big-endian 32-bit millisecond counts: 0x03E8 is 1000 and 0x2710 is 10000.
    auto d = Decode(FrameType::Restarting, {0, 0, 0x03, 0xE8, 0, 0, 0x27, 0x10});
    auto m = std::get<ServerRestartingMessage>(*d.msg);
    EXPECT_EQ(m.ReconnectIn, std::chrono::seconds(1));
    EXPECT_EQ(m.TryFor, std::chrono::seconds(10));
    d = Decode(FrameType::Health, {'b', 'a', 'd'});
    EXPECT_EQ(std::get<HealthMessage>(*d.msg).Problem, "bad");
    // A 9-byte pong keeps its first kPingLen bytes.
    d = Decode(FrameType::Pong, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    EXPECT_EQ(std::get<PongMessage>(*d.msg).Data, (PingData{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(std::holds_alternative<KeepAliveMessage>(*Decode(FrameType::KeepAlive, {}).msg));
  }

  // Short frames each log one line, with ping and pong sharing the same text; an unknown type and
  // a client's frame type are skipped without a log.
  struct Skip {
    uint8_t type;
    size_t len;
    const char* log;  // nullptr: skipped silently
  } skipped[] = {
      {0x05, 31, "[unexpected] dropping short packet from ZEZE server"},
      {0x08, 31, "[unexpected] dropping short peerGone frame from ZEZE server"},
      {0x09, 0, "[unexpected] dropping short peerPresent frame from ZEZE server"},
      {0x12, 7, "[unexpected] dropping short ping frame"},
      {0x13, 0, "[unexpected] dropping short ping frame"},
      {0x15, 7, "[unexpected] dropping short server restarting frame"},
      {0x42, 10, nullptr},
      {0x04, 40, nullptr},  // a client's frame type, meaningless from a server
  };
  for (const auto& s : skipped) {
    auto d = Decode(static_cast<FrameType>(s.type), Repeat(s.len, 1));
    EXPECT_FALSE(d.msg.has_value()) << int(s.type);
    if (s.log) EXPECT_EQ(d.logs, std::vector<std::string>{s.log}) << int(s.type);
    else EXPECT_TRUE(d.logs.empty()) << int(s.type);
  }
}

TEST(FrameTest, TokenBucket) {
  const auto t0 = TokenBucket::Clock::time_point{} + std::chrono::hours(1);
  TokenBucket b(1000, 1500, t0);
  // The bucket starts full at the 1500 burst; taking 1437 leaves 63, so a second 1437 at the same
  // instant fails.
  EXPECT_TRUE(b.Take(1437, t0));
  EXPECT_FALSE(b.Take(1437, t0));
  EXPECT_TRUE(b.Take(1437, t0 + std::chrono::milliseconds(1400)));  // refilled 1400 on top of 63
  TokenBucket small(1000, 1500, t0);
  EXPECT_FALSE(small.Take(1501, t0));
  EXPECT_FALSE(small.Take(1501, t0 + std::chrono::hours(1)));  // never more than the burst
}

}  // namespace
}  // namespace zeze
