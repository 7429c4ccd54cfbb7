/*
 * Tests the key types through what they do: generated scalars carry X25519 clamping, a public half
 * matches a published vector, keys order bytewise and pair up regardless of argument order, sealed
 * messages round-trip while tampered or truncated ones fail, node boxes open with disco shared
 * keys, and zero keys end the process with a panic message.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/key/key.h"

namespace key {
namespace {

// Raw bytes of the text, without a terminator.
std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(KeyGeneration, PrivateKeysAreClamped) {
  // Repeated over 64 rounds because a random key could pass the bit checks by chance: byte 0 must
  // have its low three bits cleared, and byte 31 its top bit clear and bit 6 set.
  for (int i = 0; i < 64; ++i) {
    for (const auto& raw : {NewMachine().UntypedBytes(), NewNode().Raw()}) {
      EXPECT_EQ(raw[0] & 7, 0);
      EXPECT_EQ(raw[31] & 128, 0);
      EXPECT_EQ(raw[31] & 64, 64);
    }
  }
  // Two fresh keys can only be equal if the random source repeats.
  EXPECT_FALSE(NewNode() == NewNode());
  EXPECT_FALSE(NewDisco().IsZero());
  EXPECT_TRUE(NodePrivate().IsZero());
}

TEST(KeyGeneration, PublicHalfIsX25519OfTheBasePoint) {
  // RFC 7748 section 6.1, Alice's key pair.
  auto priv = *MachinePrivate::Parse("privkey:77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(priv.Public().MarshalText(), "mkey:8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  NLPrivate nl = NewNLPrivate();
  // The NL public key must equal the last 32 bytes of its private raw form.
  EXPECT_EQ(nl.Public().Raw(), NLPublic::FromRaw(std::span(nl.Raw()).last<32>()).Raw());
}

TEST(KeyCompare, OrderAndSortedPairs) {
  std::array<uint8_t, 32> lo{}, hi{};
  // lo's only set byte is the last and hi's the first, so a bytewise comparison puts lo first even
  // though read as a little-endian number lo would be the larger.
  lo[31] = 1;
  hi[0] = 1;
  auto a = NodePublicFromRaw32(lo), b = NodePublicFromRaw32(hi);
  EXPECT_TRUE(a.Less(b));
  EXPECT_FALSE(b.Less(a));
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  EXPECT_EQ(a.Compare(a), 0);

  auto da = DiscoPublicFromRaw32(lo), db = DiscoPublicFromRaw32(hi);
  // The same pair in both argument orders must come out equal.
  auto p1 = NewSortedPairOfDiscoPublic(da, db), p2 = NewSortedPairOfDiscoPublic(db, da);
  EXPECT_EQ(p1, p2);
  EXPECT_TRUE(p1.Equal(p2));
  EXPECT_EQ(p1.Get()[0], da);
  // lo's first eight bytes are all zero; hi's start with 01.
  EXPECT_EQ(p1.String(), "d:0000000000000000 <=> d:0100000000000000");
  EXPECT_EQ(NewSortedPairOfDiscoPublic(DiscoPublic(), db).String(), " <=> d:0100000000000000");
}

TEST(KeySealing, NodeBoxRoundTripAndTampering) {
  NodePrivate alice = NewNode(), bob = NewNode(), eve = NewNode();
  const auto msg = Bytes("hello relay");
  auto sealed = alice.SealTo(bob.Public(), msg);
  // A sealed message is 40 bytes longer: a 24-byte nonce and a 16-byte authenticator.
  ASSERT_EQ(sealed.size(), msg.size() + 40);
  EXPECT_NE(alice.SealTo(bob.Public(), msg), sealed);  // fresh nonce each time

  auto opened = bob.OpenFrom(alice.Public(), sealed);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(*opened, msg);
  EXPECT_FALSE(bob.OpenFrom(eve.Public(), sealed).has_value());
  EXPECT_FALSE(eve.OpenFrom(alice.Public(), sealed).has_value());
  // Bytes 0 and 23 are the first and last of the nonce, 24 is the first after it, and the last
  // byte ends the ciphertext.
  for (size_t i : {size_t{0}, size_t{23}, size_t{24}, sealed.size() - 1}) {
    auto tampered = sealed;
    tampered[i] ^= 1;
    EXPECT_FALSE(bob.OpenFrom(alice.Public(), tampered).has_value()) << i;
  }
  // 23 bytes is shorter than the nonce; 39 is one byte short of the smallest sealed message.
  EXPECT_FALSE(bob.OpenFrom(alice.Public(), std::span(sealed).first(23)).has_value());
  EXPECT_FALSE(bob.OpenFrom(alice.Public(), std::span(sealed).first(39)).has_value());
  // An empty message seals to 40 bytes and opens to an empty vector, not to nothing.
  auto empty = bob.OpenFrom(alice.Public(), alice.SealTo(bob.Public(), {}));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(KeySealing, DiscoSharedRoundTripAndTampering) {
  DiscoPrivate a = NewDisco(), b = NewDisco(), c = NewDisco();
  DiscoShared ab = a.Shared(b.Public()), ba = b.Shared(a.Public());
  EXPECT_EQ(ab, ba);
  EXPECT_FALSE(ab == a.Shared(c.Public()));

  const auto msg = Bytes("ping");
  auto sealed = ab.Seal(msg);
  ASSERT_EQ(sealed.size(), msg.size() + 40);
  EXPECT_EQ(ba.Open(sealed), msg);
  EXPECT_FALSE(a.Shared(c.Public()).Open(sealed).has_value());
  // Flipping the top bit of the last byte must break authentication.
  sealed.back() ^= 0x80;
  EXPECT_FALSE(ba.Open(sealed).has_value());
  EXPECT_FALSE(ba.Open(std::span(sealed).first(23)).has_value());
}

TEST(KeySealing, NodeBoxMatchesDiscoSecretbox) {
  // A box from node keys opens with the precomputed key of the same scalars:
  // both are the published NaCl box construction.
  NodePrivate a = NewNode(), b = NewNode();
  auto sealed = a.SealTo(b.Public(), Bytes("same construction"));
  // b's private scalar and a's public bytes are taken as disco keys; the shared key they give
  // opens a's node box to b.
  DiscoShared shared = DiscoPrivate::FromRaw(b.Raw()).Shared(DiscoPublicFromRaw32(a.Public().Raw()));
  EXPECT_EQ(shared.Open(sealed), Bytes("same construction"));
}

TEST(KeyInvariantsDeathTest, ZeroKeysStopTheProcess) {
  // 40 zero bytes, the size of a sealed empty message.
  const std::vector<uint8_t> msg(40, 0);
  EXPECT_DEATH(MachinePrivate().Public(), "can't take the public key of a zero MachinePrivate");
  EXPECT_DEATH(NodePrivate().Public(), "can't take the public key of a zero NodePrivate");
  EXPECT_DEATH(DiscoPrivate().Public(), "can't take the public key of a zero DiscoPrivate");
  // Both sealing cases, a zero sender or a zero recipient, stop with the same panic message.
  EXPECT_DEATH(NodePrivate().SealTo(NewNode().Public(), msg), "can't seal with zero keys");
  EXPECT_DEATH(NewNode().SealTo(NodePublic(), msg), "can't seal with zero keys");
  EXPECT_DEATH(NewNode().OpenFrom(NodePublic(), msg), "can't open with zero keys");
  EXPECT_DEATH(DiscoShared().Seal(msg), "can't seal with zero key");
  EXPECT_DEATH(DiscoShared().Open(msg), "can't open with zero key");
  EXPECT_DEATH(NewDisco().Shared(DiscoPublic()), "can't compute shared secret with zero keys");
}

}  // namespace
}  // namespace key
