/*
 * Tests the handshake against an independent reference derivation in each role, then client
 * against server, and checks how malformed answers and initiations are refused. The reference
 * State replays the same Noise IK steps with other primitives. Matching final handshake hashes and
 * split keys therefore show that both sides computed every step alike. Frame wraps reference
 * ciphertext in a record header, and Drain pushes raw bytes through RxState's ReadSpace and Commit
 * before decrypting every complete frame. Each ClientDeferred result answers a single reply,
 * because its continuation cannot be reused.
 */
#include "control/controlbase/handshake.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/controlbase/reference_noise_test.h"

namespace controlbase {
namespace {

namespace ref = reference;

// Feeds all of `bytes` in through ReadSpace and Commit, copying at most the offered space each
// round. It then decrypts frames until DecryptOne fails or reports that no whole frame is left,
// and joins each frame's plaintext taken from Pending.
std::vector<uint8_t> Drain(RxState& rx, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    auto space = rx.ReadSpace();
    const size_t n = std::min(space.size(), bytes.size());
    std::copy_n(bytes.begin(), n, space.begin());
    rx.Commit(n);
    bytes = bytes.subspan(n);
  }
  std::vector<uint8_t> out;
  for (;;) {
    auto got = rx.DecryptOne();
    EXPECT_TRUE(got.ok()) << got.error().Message();
    // A false `*got` means no complete frame remains; an error also ends the loop, after the
    // expectation above has recorded it.
    if (!got.ok() || !*got) return out;
    out.insert(out.end(), rx.Pending().begin(), rx.Pending().end());
  }
}

// Record header: type 4, then the ciphertext length as big-endian 16 bits. For example, 2
// plaintext bytes sealed to 18 give 4, 0, 18.
std::vector<uint8_t> Frame(std::span<const uint8_t> ciphertext) {
  std::vector<uint8_t> f(3 + ciphertext.size());
  f[0] = kMsgTypeRecord;
  PutUint16(&f[1], static_cast<uint16_t>(ciphertext.size()));
  std::copy(ciphertext.begin(), ciphertext.end(), f.begin() + 3);
  return f;
}

// The version appears in plain decimal with no padding, so 7 gives one digit and 148 gives three.
TEST(Handshake, Prologue) {
  EXPECT_EQ(ProtocolVersionPrologue(7), "Lanternix Control Protocol v7");
  EXPECT_EQ(ProtocolVersionPrologue(148), "Lanternix Control Protocol v148");
}

// The client's handshake checked against the handshake computed here from
// the primitives, with the test in the server's role.
TEST(Handshake, ClientMatchesIndependentDerivation) {
  const key::MachinePrivate machine = key::NewMachine(), server = key::NewMachine();
  auto hs = ClientDeferred(machine, server.Public(), 148);
  ASSERT_TRUE(hs.ok()) << hs.error().Message();
  const auto& init = hs->initiation;
  ASSERT_EQ(init.size(), 101u);
  // Version 148 as big-endian 16 bits (0, 148), type 1, then payload length 96 (0, 96).
  EXPECT_EQ((std::vector<uint8_t>(init.begin(), init.begin() + 5)), (std::vector<uint8_t>{0, 148, 1, 0, 96}));

  // The reference starts from the same prologue and the responder's static key, which IK mixes in
  // before any message.
  ref::State s(ProtocolVersionPrologue(148), server.Public().Raw());
  ref::Bytes32 client_e;
  std::copy_n(init.begin() + 5, 32, client_e.begin());
  // Bytes 5 to 36 are the client's ephemeral key, hashed in as the first token.
  s.Mix(client_e);
  // es, from the server's side, is DH(server static, client ephemeral). The 48 bytes at offset 37
  // are the 32-byte machine key plus its 16-byte tag.
  auto machine_pub = s.DecryptAndMix(s.MixKey(server.UntypedBytes(), client_e), std::span(init).subspan(37, 48));
  ASSERT_TRUE(machine_pub.has_value());
  EXPECT_EQ(key::MachinePublicFromRaw32(std::span<const uint8_t, 32>(machine_pub->data(), 32)), machine.Public());
  ref::Bytes32 client_static;
  std::copy_n(machine_pub->begin(), 32, client_static.begin());
  // ss is DH(server static, client static). It keys the empty payload, whose ciphertext is only
  // the 16-byte tag at offsets 85 to 100.
  ASSERT_TRUE(s.DecryptAndMix(s.MixKey(server.UntypedBytes(), client_static), std::span(init).subspan(85, 16)));

  // The response, with a fixed server ephemeral key.
  ref::Bytes32 server_e_priv;
  // A fixed server ephemeral key lets the reference build the whole response itself.
  for (int i = 0; i < 32; ++i) server_e_priv[i] = static_cast<uint8_t>(i * 7 + 1);
  const ref::Bytes32 server_e = ref::PublicOf(server_e_priv);
  s.Mix(server_e);
  // ee only advances the chaining key. Its returned key is dropped because the se key that follows
  // is the one that seals the payload.
  s.MixKey(server_e_priv, client_e);
  // se is DH(server ephemeral, client static); sealing the empty payload yields just a 16-byte
  // tag.
  auto tag = s.EncryptAndMix(s.MixKey(server_e_priv, client_static), {});
  std::vector<uint8_t> body(server_e.begin(), server_e.end());
  body.insert(body.end(), tag.begin(), tag.end());
  // Response header: type 2 and body length 48, which is the 32-byte ephemeral key plus the
  // 16-byte tag.
  const uint8_t header[3] = {2, 0, 48};
  auto body_len = hs->continuation.ReadHeader(header);
  ASSERT_TRUE(body_len.ok());
  EXPECT_EQ(*body_len, 48u);
  auto channel = hs->continuation.Finish(body);
  ASSERT_TRUE(channel.ok()) << channel.error().Message();

  // Equal hashes mean every step of the client's transcript matched the reference.
  EXPECT_EQ(channel->handshake_hash, s.h);
  EXPECT_EQ(channel->peer, server.Public());
  EXPECT_EQ(channel->version, 148);
  // c1 is the initiator's sending key and c2 its receiving key, the same order
  // SymmetricState::Split returns.
  auto [c1, c2] = s.Split();

  // The client sends with c1, nonces counting up from 0 ...
  MessageBuffer frame;
  const std::string hello = "hello";
  // Two frames check that the sending nonce starts at 0 and advances by one per frame.
  for (uint64_t nonce = 0; nonce < 2; ++nonce) {
    auto len = channel->tx.SealFrame({reinterpret_cast<const uint8_t*>(hello.data()), hello.size()}, frame);
    ASSERT_TRUE(len.ok());
    // 3-byte header, 5 plaintext bytes and a 16-byte tag give 24.
    ASSERT_EQ(*len, 3 + hello.size() + 16);
    EXPECT_EQ(frame[0], 4);
    EXPECT_EQ(frame[2], hello.size() + 16);
    auto opened = ref::Open(c1, nonce, {}, std::span(frame).subspan(3, *len - 3));
    ASSERT_TRUE(opened.has_value()) << nonce;
    EXPECT_EQ(std::string(opened->begin(), opened->end()), hello);
  }
  // ... and receives with c2.
  const std::vector<uint8_t> msg = {'o', 'k'};
  auto f0 = Frame(ref::Seal(c2, 0, {}, msg)), f1 = Frame(ref::Seal(c2, 1, {}, msg));
  f0.insert(f0.end(), f1.begin(), f1.end());
  // Both frames arrive in one buffer, so Drain must split them and open them with nonces 0 and 1.
  EXPECT_EQ(Drain(channel->rx, f0), (std::vector<uint8_t>{'o', 'k', 'o', 'k'}));
}

// The server's answer checked the same way, with the test as the client.
TEST(Handshake, ServerMatchesIndependentDerivation) {
  const key::MachinePrivate machine = key::NewMachine(), server = key::NewMachine();
  ref::Bytes32 e_priv;
  for (int i = 0; i < 32; ++i) e_priv[i] = static_cast<uint8_t>(255 - i);
  const ref::Bytes32 e_pub = ref::PublicOf(e_priv);

  ref::State s(ProtocolVersionPrologue(7), server.Public().Raw());
  // Version 7 gives bytes 0, 7, then type 1 and length 0, 96.
  InitiationMessage init{0, 7, 1, 0, 96};
  std::copy(e_pub.begin(), e_pub.end(), init.begin() + 5);
  s.Mix(e_pub);
  // The initiator's es is DH(client ephemeral, server static), the same value the server gets from
  // DH(server static, client ephemeral).
  auto enc_static = s.EncryptAndMix(s.MixKey(e_priv, server.Public().Raw()), machine.Public().Raw());
  std::copy(enc_static.begin(), enc_static.end(), init.begin() + 37);
  // ss from the client's side is DH(client static, server static); the empty payload seals to a
  // bare tag.
  auto tag = s.EncryptAndMix(s.MixKey(machine.UntypedBytes(), server.Public().Raw()), {});
  std::copy(tag.begin(), tag.end(), init.begin() + 85);

  // The default version bounds accept 7.
  auto hs = RespondToInitiation(init, server);
  ASSERT_TRUE(hs.ok()) << hs.error().Message();
  const auto& resp = hs->response;
  EXPECT_EQ(resp[0], 2);
  EXPECT_EQ(resp[1], 0);
  EXPECT_EQ(resp[2], 48);
  ref::Bytes32 server_e;
  std::copy_n(resp.begin() + 3, 32, server_e.begin());
  s.Mix(server_e);
  // ee again only advances the chaining key.
  s.MixKey(e_priv, server_e);
  // se from the client's side is DH(client static, server ephemeral); bytes 35 to 50 are the tag.
  ASSERT_TRUE(s.DecryptAndMix(s.MixKey(machine.UntypedBytes(), server_e), std::span(resp).subspan(35, 16)));
  EXPECT_EQ(hs->channel.handshake_hash, s.h);
  EXPECT_EQ(hs->channel.peer, machine.Public());
  EXPECT_EQ(hs->channel.version, 7);

  // The test is the initiator here, so c1 seals what the server's rx opens and c2 opens what its
  // tx seals.
  auto [c1, c2] = s.Split();
  const std::vector<uint8_t> msg = {'h', 'i'};
  EXPECT_EQ(Drain(hs->channel.rx, Frame(ref::Seal(c1, 0, {}, msg))), msg);
  MessageBuffer frame;
  auto len = hs->channel.tx.SealFrame(msg, frame);
  ASSERT_TRUE(len.ok());
  EXPECT_EQ(ref::Open(c2, 0, {}, std::span(frame).subspan(3, *len - 3)), msg);
}

TEST(Handshake, ClientAgainstServer) {
  const key::MachinePrivate machine = key::NewMachine(), server = key::NewMachine();
  auto hs = ClientDeferred(machine, server.Public(), 148);
  ASSERT_TRUE(hs.ok());
  // A minimum version of 148, equal to the client's version, is accepted, so the lower bound is
  // inclusive.
  auto answer = RespondToInitiation(hs->initiation, server, 148);
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  ASSERT_TRUE(hs->continuation.ReadHeader(std::span(answer->response).first<3>()).ok());
  auto channel = hs->continuation.Finish(std::span(answer->response).subspan(3));
  ASSERT_TRUE(channel.ok()) << channel.error().Message();
  // Both sides agree on the handshake hash, and the server learns the client's machine key.
  EXPECT_EQ(channel->handshake_hash, answer->channel.handshake_hash);
  EXPECT_EQ(answer->channel.peer, machine.Public());
}

TEST(Handshake, ClientRejectsBadAnswers) {
  const key::MachinePrivate machine = key::NewMachine(), server = key::NewMachine();
  struct Case {
    std::string name;
    std::vector<uint8_t> answer;
    std::string error;
  };
  // Each answer is a 3-byte header followed by its body. Type 3 carries error text of the stated
  // length. Response lengths other than 48, written big-endian (1, 0 is 256), and types 4 and 1
  // are refused at the header.
  std::vector<Case> cases = {
      {"server error", {3, 0, 7, 'b', 'a', 'd', ' ', 'k', 'e', 'y'}, "server error: \"bad key\""},
      {"short length", {2, 0, 47}, "wrong length 47 received for handshake response"},
      {"long length", {2, 1, 0}, "wrong length 256 received for handshake response"},
      {"record type", {4, 0, 48}, "unexpected response message type 4"},
      {"initiation type", {1, 0, 48}, "unexpected response message type 1"},
  };
  // A low-order ephemeral key (all zeros) and a damaged tag from a real server.
  auto low_order = std::vector<uint8_t>(51, 0);
  // The header itself is valid, so this case fails in Finish at the ee computation, not in
  // ReadHeader.
  low_order[0] = 2;
  low_order[2] = 48;
  cases.push_back({"low-order ephemeral", low_order, "computing ee: bad input point: low order point"});

  // Each case gets a fresh handshake because a continuation is single-use.
  for (auto& c : cases) {
    auto hs = ClientDeferred(machine, server.Public(), 148);
    ASSERT_TRUE(hs.ok());
    auto body_len = hs->continuation.ReadHeader(std::span(c.answer).first<3>());
    std::string got;
    if (!body_len.ok()) {
      got = body_len.error().Message();
    } else {
      // When the header is accepted, the case's body must be exactly the length ReadHeader
      // reported.
      ASSERT_EQ(c.answer.size(), 3 + *body_len) << c.name;
      auto channel = hs->continuation.Finish(std::span(c.answer).subspan(3));
      got = channel.ok() ? "ok" : channel.error().Message();
    }
    EXPECT_EQ(got, c.error) << c.name;
  }

  auto hs = ClientDeferred(machine, server.Public(), 148);
  auto answer = RespondToInitiation(hs->initiation, server);
  ASSERT_TRUE(answer.ok());
  // Byte 50 is the last byte of the tag at offsets 35 to 50. The body keeps its length but fails
  // authentication.
  answer->response[50] ^= 1;
  ASSERT_TRUE(hs->continuation.ReadHeader(std::span(answer->response).first<3>()).ok());
  EXPECT_EQ(hs->continuation.Finish(std::span(answer->response).subspan(3)).error().Message(),
            "decrypting payload: chacha20poly1305: message authentication failed");

  // A default-constructed server key is refused while computing es, before any initiation is
  // produced.
  EXPECT_EQ(ClientDeferred(machine, key::MachinePublic(), 148).error().Message(),
            "computing es: bad input point: low order point");
}

TEST(Handshake, ServerRejectsBadInitiations) {
  const key::MachinePrivate machine = key::NewMachine(), server = key::NewMachine();
  // The client speaks version 100, so the bounds below are tried on both sides of it.
  auto hs = ClientDeferred(machine, server.Public(), 100);
  ASSERT_TRUE(hs.ok());
  const std::vector<uint8_t> good(hs->initiation.begin(), hs->initiation.end());
  struct Case {
    std::string name;
    std::vector<uint8_t> init;
    uint16_t min_version;
    std::string error;
    uint16_t max_version = UINT16_MAX;
  };
  // Copies the good initiation with one byte replaced.
  auto with = [&](size_t at, uint8_t v) {
    auto b = good;
    b[at] = v;
    return b;
  };
  // Byte 2 is the type and byte 4 the low length byte. A minimum of 101 or a maximum of 99 refuses
  // version 100, while 100 to 100 accepts it, so both bounds are inclusive. Changing byte 1 to 99
  // passes the range check but changes the prologue. The server's hash then differs and the
  // machine key fails to decrypt, which shows the version is bound into the transcript. Byte 40
  // lies inside the machine key ciphertext and byte 100 is the last tag byte.
  const Case cases[] = {
      {"short", {0, 1, 1}, 0, "handshake initiation of 3 bytes, want 101"},
      {"type", with(2, 2), 0, "unexpected handshake message type 2, want 1"},
      {"length field", with(4, 95), 0, "wrong length 95 received for handshake initiation"},
      {"truncated", std::vector<uint8_t>(good.begin(), good.end() - 1), 0, "handshake initiation of 100 bytes, want 101"},
      {"old version", good, 101, "unsupported client version 100"},
      {"newer version than the server speaks", good, 0, "unsupported client version 100", 99},
      {"exactly the versions the server speaks", good, 100, "ok", 100},
      {"other version", with(1, 99), 0,
       "decrypting machine key: chacha20poly1305: message authentication failed"},
      {"machine key", with(40, good[40] ^ 1), 0,
       "decrypting machine key: chacha20poly1305: message authentication failed"},
      {"tag", with(100, good[100] ^ 1), 0,
       "decrypting initiation tag: chacha20poly1305: message authentication failed"},
  };
  for (const auto& c : cases) {
    auto got = RespondToInitiation(c.init, server, c.min_version, c.max_version);
    EXPECT_EQ(got.ok() ? "ok" : got.error().Message(), c.error) << c.name;
  }
  // A server with another static key computes a different es and cannot open the machine key.
  EXPECT_EQ(RespondToInitiation(good, key::NewMachine()).error().Message(),
            "decrypting machine key: chacha20poly1305: message authentication failed");
}

TEST(HandshakeDeathTest, ContinuationIsSingleUse) {
  const key::MachinePrivate machine = key::NewMachine(), server = key::NewMachine();
  auto hs = ClientDeferred(machine, server.Public(), 148);
  // An error answer with empty text, length 0.
  const uint8_t header[3] = {3, 0, 0};
  ASSERT_TRUE(hs->continuation.ReadHeader(header).ok());
  // Finish reports the server error and leaves the state finished.
  EXPECT_FALSE(hs->continuation.Finish({}).ok());
  // Any further use hits the panic that SymmetricState raises once it has been split or finished.
  EXPECT_DEATH((void)hs->continuation.ReadHeader(header), "attempted to use symmetricState after Split was called");
}

}  // namespace
}  // namespace controlbase
