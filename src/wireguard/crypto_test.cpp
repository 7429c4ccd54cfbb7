/*
 * Tests the crypto primitives against fixed known answers and against one another, along with the
 * TAI64N timestamp encoding and the key text forms from neighbouring headers. BLAKE2s and X25519
 * are compared with hard-coded hex outputs, the MAC and KDF are checked by relations between their
 * outputs, and both AEADs by round trips and tampering. TransportAead must produce exactly the
 * bytes of the one-shot AeadSeal for the same key and counter.
 */
#include "wireguard/crypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wireguard/key.h"
#include "wireguard/tai64n.h"

namespace wireguard {
namespace {

// Decodes pairs of hex digits; a trailing odd digit is ignored, and a pair that is not hex makes
// std::stoi throw.
std::vector<uint8_t> Hex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// Dereferences unchecked, so every literal passed in must be valid 64-digit hex.
Key KeyHex(std::string_view hex) { return *KeyFromHex(hex); }

TEST(Crypto, Blake2sKnownAnswer) {
  std::string abc = "abc";
  Hash h = Blake2s({Bytes(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())});
  EXPECT_EQ(KeyToHex(h), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // Parts hash as their concatenation.
  Hash split = Blake2s({Bytes(reinterpret_cast<const uint8_t*>("a"), 1), Bytes(reinterpret_cast<const uint8_t*>("bc"), 2)});
  EXPECT_EQ(h, split);
}

TEST(Crypto, X25519KnownAnswerAndLowOrderPoints) {
  Key alice = KeyHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key bob = KeyHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(KeyToHex(PublicKeyOf(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  // Alice's private key with Bob's public key must give the fixed expected secret.
  auto shared = SharedSecret(alice, PublicKeyOf(bob));
  ASSERT_TRUE(shared);
  EXPECT_EQ(KeyToHex(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Points of small order give an all-zero secret, which must be refused.
  EXPECT_FALSE(SharedSecret(alice, Key{}));
  // The value one, little-endian, as a second small-order point.
  Key one{};
  one[0] = 1;
  EXPECT_FALSE(SharedSecret(alice, one));
}

TEST(Crypto, MacIsKeyedAndNotATruncatedHash) {
  Key key{};
  key[0] = 7;
  std::string msg = "message";
  Bytes m(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  Mac a = Blake2sMac(key, m);
  // Changing one key byte must change the MAC.
  key[0] = 8;
  EXPECT_NE(a, Blake2sMac(key, m));
  Hash full = Blake2s({m});
  // The MAC must also differ from the first 16 bytes of the unkeyed hash of the same message.
  EXPECT_NE(0, std::memcmp(a.data(), full.data(), a.size()));
}

TEST(Crypto, KdfOutputsChainAndDiffer) {
  Hash ck{};
  std::vector<uint8_t> input = {1, 2, 3};
  Hash a, b, c, a2, b2;
  // Same chaining key and input through all three widths: shared leading outputs must match, and
  // consecutive outputs must differ.
  Kdf3(ck, input, a, b, c);
  Kdf2(ck, input, a2, b2);
  EXPECT_EQ(a, a2);
  EXPECT_EQ(b, b2);
  EXPECT_EQ(a, Kdf1(ck, input));
  EXPECT_NE(a, b);
  EXPECT_NE(b, c);
}

TEST(Crypto, TransportAeadMatchesOneShotAndRejectsTampering) {
  Key key;
  RandomBytes(key);
  std::vector<uint8_t> plain(100, 0x5a);
  std::vector<uint8_t> expected(plain.size() + kAeadTagSize);
  // Reference output from the one-shot path, with empty additional data as on the transport path.
  AeadSeal(key, 42, plain, {}, expected);

  TransportAead sealer(key, TransportAead::kSeal), opener(key, TransportAead::kOpen);
  for (int round = 0; round < 2; ++round) {  // the contexts are reused
    std::vector<uint8_t> buf = plain;
    buf.resize(plain.size() + kAeadTagSize);
    // The plaintext sits in a buffer with room for the tag, is sealed in place, and must equal the
    // reference.
    sealer.Seal(42, buf, plain.size());
    EXPECT_EQ(buf, expected);
    std::vector<uint8_t> copy = buf;
    ASSERT_TRUE(opener.Open(42, copy));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), copy.begin()));
  }
  struct Case {
    const char* name;
    size_t flip;  // byte index to corrupt, or SIZE_MAX for none
    uint64_t counter;
  };
  // Index 3 lies in the 100 ciphertext bytes and index 110 in the 16 tag bytes that follow;
  // counter 43 keeps the bytes but changes the nonce.
  for (Case c : {Case{"ciphertext", 3, 42}, Case{"tag", 110, 42}, Case{"counter", SIZE_MAX, 43}}) {
    std::vector<uint8_t> bad = expected;
    if (c.flip != SIZE_MAX) bad[c.flip] ^= 1;
    EXPECT_FALSE(opener.Open(c.counter, bad)) << c.name;
  }
  // Fifteen bytes, one short of a tag, must be refused before any decryption.
  std::vector<uint8_t> too_short(kAeadTagSize - 1);
  EXPECT_FALSE(opener.Open(0, too_short));
}

TEST(Crypto, XAeadRoundTripBindsAdditionalData) {
  Key key;
  RandomBytes(key);
  std::array<uint8_t, 24> nonce{};
  std::vector<uint8_t> plain = {1, 2, 3, 4}, ad = {9}, other_ad = {8};
  std::vector<uint8_t> sealed(plain.size() + kAeadTagSize), out(plain.size());
  XAeadSeal(key, nonce, plain, ad, sealed);
  ASSERT_TRUE(XAeadOpen(key, nonce, sealed, ad, out));
  EXPECT_EQ(out, plain);
  // Same key, nonce and ciphertext under different additional data must fail.
  EXPECT_FALSE(XAeadOpen(key, nonce, sealed, other_ad, out));
}

TEST(Tai64n, EncodesAndOrders) {
  Timestamp epoch = Tai64n(util::Time::FromUnix(0));
  EXPECT_EQ(Hex("400000000000000a00000000"), std::vector<uint8_t>(epoch.begin(), epoch.end()));
  // Sub-16ms detail is dropped; whole seconds and coarse fractions order.
  EXPECT_EQ(Tai64n(util::Time::FromUnix(5, 1000)), Tai64n(util::Time::FromUnix(5, 0)));
  EXPECT_TRUE(After(Tai64n(util::Time::FromUnix(5, 500'000'000)), Tai64n(util::Time::FromUnix(5, 0))));
  // Crossing a second boundary must order even when the earlier fraction is near its top.
  EXPECT_TRUE(After(Tai64n(util::Time::FromUnix(256)), Tai64n(util::Time::FromUnix(255, 999'000'000))));
  // Equal timestamps are not After each other, so After is strict.
  EXPECT_FALSE(After(Tai64n(util::Time::FromUnix(5)), Tai64n(util::Time::FromUnix(5))));
}

TEST(Key, TextForms) {
  Key k{};
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(KeyToBase64(k), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_EQ(PeerLogName(k), "peer(AAEC\u2026dHh8)");
  // Hex must round-trip, and both a 63-digit string and non-hex digits are rejected.
  EXPECT_EQ(KeyFromHex(KeyToHex(k)), k);
  EXPECT_FALSE(KeyFromHex(KeyToHex(k).substr(1)));
  EXPECT_FALSE(KeyFromHex(std::string(64, 'g')));
}

}  // namespace
}  // namespace wireguard
