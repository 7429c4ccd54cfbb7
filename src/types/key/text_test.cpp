/*
 * Tests for the key types' text, short, binary and JSON forms. A table drives Parse then
 * MarshalText for each type. Further tests check that failed parses keep the target's old value
 * and that machine and node private keys share one text form. The last test checks how keys
 * convert through the JSON writer and boost::json.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "types/key/key.h"

namespace key {
namespace {

// 32 bytes whose hex uses every digit, so case folding and nibble order both show up in a round
// trip.
const std::string kHex = "00112233445566778899aabbccddeeff0123456789abcdef0f1e2d3c4b5a6978";

// Parses `text` as K and writes it back, or returns the error text with "error: " in front, so one
// table can hold every key type.
template <class K>
std::string RoundTrip(std::string_view text) {
  auto k = K::Parse(text);
  if (!k.ok()) return "error: " + k.error().Message();
  return k->MarshalText();
}

TEST(KeyText, ParseAndMarshal) {
  struct Case {
    std::string input;
    std::string (*round_trip)(std::string_view);
    std::string want;  // the re-marshalled text, or "error: ..."
  };
  // Upper-case digits parse, but writing back always gives lower case.
  std::string upper = kHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  const std::string zeros(64, '0');
  // The size error counts only the digits after the prefix, and the prefix match is
  // case-sensitive. In the two-byte case, two non-hex bytes replace the last digit pair, so the
  // length stays 64 and the character check is what fails. NLPrivate takes 128 digits and ZEZEMesh
  // has no prefix.
  const Case cases[] = {
      {"nodekey:" + kHex, RoundTrip<NodePublic>, "nodekey:" + kHex},
      {"nodekey:" + upper, RoundTrip<NodePublic>, "nodekey:" + kHex},
      {"nodekey:" + zeros, RoundTrip<NodePublic>, "nodekey:" + zeros},
      {"nodekey:" + kHex.substr(1), RoundTrip<NodePublic>, "error: key hex has the wrong size, got 63 want 64"},
      {"nodekey:" + kHex + "0", RoundTrip<NodePublic>, "error: key hex has the wrong size, got 65 want 64"},
      {"nodekey:", RoundTrip<NodePublic>, "error: key hex has the wrong size, got 0 want 64"},
      {"mkey:" + kHex, RoundTrip<NodePublic>, "error: key hex string doesn't have expected type prefix nodekey:"},
      {"NODEKEY:" + kHex, RoundTrip<NodePublic>, "error: key hex string doesn't have expected type prefix nodekey:"},
      {kHex, RoundTrip<NodePublic>, "error: key hex string doesn't have expected type prefix nodekey:"},
      {"nodekey:" + kHex.substr(0, 63) + "g", RoundTrip<NodePublic>, "error: invalid hex character in key"},
      {"nodekey:" + kHex.substr(0, 62) + "\xc3\xa9", RoundTrip<NodePublic>, "error: invalid hex character in key"},
      {"mkey:" + kHex, RoundTrip<MachinePublic>, "mkey:" + kHex},
      {"nodekey:" + kHex, RoundTrip<MachinePublic>, "error: key hex string doesn't have expected type prefix mkey:"},
      {"discokey:" + kHex, RoundTrip<DiscoPublic>, "discokey:" + kHex},
      {"privkey:" + kHex, RoundTrip<MachinePrivate>, "privkey:" + kHex},
      {"privkey:" + kHex, RoundTrip<NodePrivate>, "privkey:" + kHex},
      {"chalpub:" + kHex, RoundTrip<ChallengePublic>, "chalpub:" + kHex},
      {"nlpub:" + kHex, RoundTrip<NLPublic>, "nlpub:" + kHex},
      {"nlpriv:" + kHex + kHex, RoundTrip<NLPrivate>, "nlpriv:" + kHex + kHex},
      {"nlpriv:" + kHex, RoundTrip<NLPrivate>, "error: key hex has the wrong size, got 64 want 128"},
      {kHex, RoundTrip<ZEZEMesh>, kHex},
      {"", RoundTrip<HardwareAttestationPublic>, ""},
      {"hwattestpub:" + std::string(130, '0'), RoundTrip<HardwareAttestationPublic>,
       "error: hardware attestation key is not a P-256 point"},
      {"hwattestpub:" + kHex, RoundTrip<HardwareAttestationPublic>,
       "error: key hex has the wrong size, got 64 want 130"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.round_trip(c.input), c.want) << c.input;
}

TEST(KeyText, FailedParseLeavesKeyUnchanged) {
  auto k = NodePublic::Parse("nodekey:" + kHex);
  ASSERT_TRUE(k.ok());
  NodePublic target = *k;
  // UnmarshalText returns an error that tests true; both the bad last digit and the short text
  // must leave target equal to the parsed key.
  EXPECT_TRUE(target.UnmarshalText("nodekey:" + kHex.substr(0, 63) + "x"));
  EXPECT_TRUE(target.UnmarshalText("nodekey:abc"));
  EXPECT_EQ(target, *k);
}

TEST(KeyText, HardwareAttestationAcceptsARealPoint) {
  // The P-256 generator, uncompressed.
  const std::string g =
      "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  auto k = HardwareAttestationPublic::Parse("hwattestpub:" + g);
  ASSERT_TRUE(k.ok()) << k.error().Message();
  EXPECT_EQ(k->MarshalText(), "hwattestpub:" + g);
  // The zero key writes as empty text, and creating a key is expected to fail on this platform.
  EXPECT_EQ(HardwareAttestationPublic().MarshalText(), "");
  EXPECT_EQ(NewHardwareAttestationKey().error().Message(), "key type not supported on this platform");
  EXPECT_EQ(NewEmptyHardwareAttestationKey().error().Message(), "key type not supported on this platform");
}

TEST(KeyText, MachineAndNodePrivateShareTheirText) {
  // Both private types use the "privkey:" prefix, so a machine key's text parses as a node key
  // with the same public key.
  MachinePrivate m = NewMachine();
  auto n = NodePrivate::Parse(m.MarshalText());
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(n->MarshalText(), m.MarshalText());
  EXPECT_EQ(n->Public().Raw(), m.Public().Raw());
}

TEST(KeyText, ShortForms) {
  NodePublic zero;
  EXPECT_EQ(zero.ShortString(), "");
  EXPECT_EQ(MachinePublic().ShortString(), "");
  // base64 of 00 11 22 33 ... is "ABEiM0RVZneImaq7zN3u/wEjRWeJq83vDx4tPEtaaXg="
  auto n = *NodePublic::Parse("nodekey:" + kHex);
  EXPECT_EQ(n.ShortString(), "[ABEiM]");
  EXPECT_EQ(MachinePublic::FromRaw(n.Raw()).ShortString(), "[ABEiM]");
  EXPECT_EQ(n.WireGuardGoString(), "peer(ABEi\u2026aaXg)");
  EXPECT_EQ(n.UntypedHexString(), kHex);
  // Disco keys have their own short form: "d:" and the first eight bytes in hex.
  EXPECT_EQ(DiscoPublicFromRaw32(n.Raw()).ShortString(), "d:0011223344556677");

  auto untyped = ParseNodePublicUntyped(kHex);
  ASSERT_TRUE(untyped.ok());
  EXPECT_EQ(*untyped, n);
  // The untyped parser takes no prefix, so the eight prefix characters count toward a length of
  // 72.
  EXPECT_EQ(ParseNodePublicUntyped("nodekey:" + kHex).error().Message(),
            "key hex has the wrong size, got 72 want 64");
  EXPECT_EQ(ParseMachinePublicUntyped(kHex)->MarshalText(), "mkey:" + kHex);
}

TEST(KeyText, NodePublicBinaryForm) {
  auto n = *NodePublic::Parse("nodekey:" + kHex);
  auto bin = n.MarshalBinary();
  EXPECT_EQ(bin[0], 'n');
  EXPECT_EQ(bin[1], 'p');
  NodePublic back;
  EXPECT_FALSE(back.UnmarshalBinary(bin));
  EXPECT_EQ(back, n);

  struct Case {
    std::vector<uint8_t> input;
    std::string error;
  } cases[] = {
      {{}, "missing/incorrect type prefix np"},
      {{'n', 'k'}, "missing/incorrect type prefix np"},
      {{'n', 'p', 1, 2}, "incorrect len for NodePublic (4 != 34)"},
      {std::vector<uint8_t>(35, 'p'), "missing/incorrect type prefix np"},
  };
  // A 35-byte input starting "np" passes the prefix check and fails on length; it is built from
  // 'p' bytes with the first set to 'n'.
  cases[3].input[0] = 'n';
  cases[3].error = "incorrect len for NodePublic (35 != 34)";
  for (const auto& c : cases) {
    // Each case starts from a copy of n, and every failure must leave it unchanged.
    NodePublic target = n;
    EXPECT_EQ(target.UnmarshalBinary(c.input).Message(), c.error);
    EXPECT_EQ(target, n);
  }
}

TEST(KeyText, JSONForms) {
  auto n = *NodePublic::Parse("nodekey:" + kHex);
  util::json::Writer w;
  w.BeginObject().Key("Key");
  WriteJSON(w, n);
  w.EndObject();
  EXPECT_EQ(w.str(), "{\"Key\":\"nodekey:" + kHex + "\"}");

  auto doc = util::json::Parse(w.str());
  ASSERT_TRUE(doc.ok());
  auto back = FromJSON<NodePublic>(doc->at("Key"));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, n);
  EXPECT_EQ(FromJSON<MachinePublic>(doc->at("Key")).error().Message(),
            "key hex string doesn't have expected type prefix mkey:");
  // A JSON number is not a key's text form and is rejected.
  EXPECT_FALSE(FromJSON<NodePublic>(boost::json::value(5)).ok());

  boost::json::value v = boost::json::value_from(n);
  EXPECT_EQ(v.as_string(), "nodekey:" + kHex);
  auto converted = boost::json::try_value_to<NodePublic>(v);
  ASSERT_TRUE(converted.has_value());
  EXPECT_EQ(*converted, n);
  // A node key's text carries the wrong prefix for a disco key, so conversion fails.
  EXPECT_FALSE(boost::json::try_value_to<DiscoPublic>(v).has_value());
}

}  // namespace
}  // namespace key
