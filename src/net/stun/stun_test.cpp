// The STUN codec: the exact request bytes, the published sample responses,
// round trips of both families, and tables of malformed messages.
#include "net/stun/stun.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace stun {
namespace {

using util::netip::AddrPort;

// Turns hex text into bytes two digits at a time, skipping spaces and newlines between pairs: "0a
// ff" gives {0x0a, 0xff}. A pair must not be split by a space.
std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < h.size();) {
    if (h[i] == ' ' || h[i] == '\n') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

AddrPort AP(std::string_view s) { return AddrPort::Parse(s).value(); }

// Gives the bytes 1 through 12 in order. This fixed ID lets the request bytes be written out by
// hand, which NewTxID's random IDs do not.
TxID CountingTx() {
  TxID tx;
  for (size_t i = 0; i < tx.size(); ++i) tx[i] = static_cast<uint8_t>(i + 1);
  return tx;
}

// The transaction ID of the sample messages of RFC 5769.
const TxID kSampleTx = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};

// One attribute for Msg, holding its type and its unpadded value. Msg writes the value's length as
// given and pads after it.
struct Attr {
  uint16_t type;
  std::vector<uint8_t> value;
};

// A message of `type` with the sample transaction ID and `attrs` (each
// padded to a word); `length` overrides the declared length.
std::vector<uint8_t> Msg(uint16_t type, const std::vector<Attr>& attrs, std::optional<uint16_t> length = {}) {
  // Starts from twenty zero bytes so each header field has its fixed offset: type at 0-1, length
  // at 2-3, cookie at 4-7, ID at 8-19.
  std::vector<uint8_t> m(kHeaderLen);
  m[0] = uint8_t(type >> 8);
  m[1] = uint8_t(type);
  std::copy_n(Hex("2112a442").begin(), 4, m.begin() + 4);
  std::copy(kSampleTx.begin(), kSampleTx.end(), m.begin() + 8);
  for (const auto& a : attrs) {
    m.insert(m.end(), {uint8_t(a.type >> 8), uint8_t(a.type), uint8_t(a.value.size() >> 8), uint8_t(a.value.size())});
    m.insert(m.end(), a.value.begin(), a.value.end());
    // Pads with zeros to the next 4-byte boundary, which the attribute's own length does not
    // count: a 5-byte value gets 3 bytes, a 1-byte value gets 3, a 4-byte value none.
    m.resize(m.size() + (4 - a.value.size() % 4) % 4);
  }
  // The declared length counts only what follows the header, padding included: one attribute with
  // an 8-byte value gives 12.
  const size_t len = length.value_or(static_cast<uint16_t>(m.size() - kHeaderLen));
  m[2] = uint8_t(len >> 8);
  m[3] = uint8_t(len);
  return m;
}

// XOR-MAPPED-ADDRESS 192.0.2.1:32853 under the sample transaction ID.
const std::vector<uint8_t> kXorV4 = Hex("0001 a147 e112 a643");
// MAPPED-ADDRESS 10.0.0.7:1234, not XORed.
const std::vector<uint8_t> kPlainV4 = Hex("0001 04d2 0a00 0007");

// The 40 bytes are the 20-byte header, 12 bytes of SOFTWARE (4 of attribute header, 8 of value)
// and 8 of FINGERPRINT, so the declared length is 12 + 8 = 20.
TEST(StunTest, RequestBytes) {
  // Header, SOFTWARE "lantnode", FINGERPRINT: CRC-32 of the 32 bytes before
  // it XOR 0x5354554E.
  EXPECT_EQ(Request(CountingTx()), Hex("0001 0014 2112a442 0102030405060708090a0b0c"
                                       "8022 0008 6c616e746e6f6465"
                                       "8028 0004 51e7f16a"));
  // Makes two random 12-byte IDs, whose chance of colliding is negligible, so equal IDs point at a
  // random source that repeats.
  EXPECT_NE(NewTxID(), NewTxID());
}

TEST(StunTest, ParsesPublishedSampleResponses) {
  // RFC 5769 sections 2.2 and 2.3: SOFTWARE with an odd length, then
  // XOR-MAPPED-ADDRESS, MESSAGE-INTEGRITY and FINGERPRINT.
  const auto v4 = Hex(
      "0101 003c 2112 a442 b7e7 a701 bc34 d686 fa87 dfae"
      "8022 000b 7465 7374 2076 6563 746f 7220"
      "0020 0008 0001 a147 e112 a643"
      "0008 0014 2b91 f599 fd9e 90c3 8c74 89f9 2af9 ba53 f06b e7d7"
      "8028 0004 c07d 4c96");
  const auto v6 = Hex(
      "0101 0048 2112 a442 b7e7 a701 bc34 d686 fa87 dfae"
      "8022 000b 7465 7374 2076 6563 746f 7220"
      "0020 0014 0002 a147 0113 a9fa a5d3 f179 bc25 f4b5 bed2 b9d9"
      "0008 0014 a382 954e 4be6 7bf1 1784 c97c 8292 c275 bfe3 ed41"
      "8028 0004 c8fb 0b4c");
  // Each sample must pass the cheap Is check first, then parse to the sample ID and its published
  // address. The IPv6 sample covers the path where the address is masked with the cookie and the
  // transaction ID, not the cookie alone.
  for (const auto& [msg, want] : {std::pair{v4, AP("192.0.2.1:32853")},
                                  std::pair{v6, AP("[2001:db8:1234:5678:11:2233:4455:6677]:32853")}}) {
    ASSERT_TRUE(Is(msg));
    auto r = ParseResponse(msg);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->tx, kSampleTx);
    EXPECT_EQ(r->mapped, want);
  }
}

TEST(StunTest, ResponseRoundTrips) {
  // Our own response to the sample transaction carries the sample's bytes.
  EXPECT_EQ(Response(kSampleTx, AP("192.0.2.1:32853")), Msg(kBindingSuccess, {{0x0020, kXorV4}}));
  // Fresh random IDs change the IPv6 mask on every run, and ports 1 and 65535 are the edges. The
  // IPv4-mapped IPv6 address must come back as written, because Response keeps the family it is
  // given.
  for (const char* ap : {"192.0.2.1:32853", "203.0.113.9:1", "[2001:db8::1]:65535", "[::1]:3478",
                         "[::ffff:192.0.2.1]:80"}) {
    const TxID tx = NewTxID();
    auto r = ParseResponse(Response(tx, AP(ap)));
    ASSERT_TRUE(r) << ap << ": " << r.error().Message();
    EXPECT_EQ(r->tx, tx);
    EXPECT_EQ(r->mapped, AP(ap));
  }
}

TEST(StunTest, ResponseAttributes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    const char* want;  // the mapped address, or the error
  };
  // With one 8-byte XOR value the body is 12 bytes. A declared 16 runs past the datagram, 10 is
  // not a multiple of 4, and 8 cuts off the attribute, whose value ends at 12.
  const Case cases[] = {
      {"xor", Msg(kBindingSuccess, {{0x0020, kXorV4}}), "192.0.2.1:32853"},
      {"old xor code", Msg(kBindingSuccess, {{0x8020, kXorV4}}), "192.0.2.1:32853"},
      {"plain only", Msg(kBindingSuccess, {{0x0001, kPlainV4}}), "10.0.0.7:1234"},
      {"xor wins after plain", Msg(kBindingSuccess, {{0x0001, kPlainV4}, {0x0020, kXorV4}}), "192.0.2.1:32853"},
      {"xor wins before plain", Msg(kBindingSuccess, {{0x0020, kXorV4}, {0x0001, kPlainV4}}), "192.0.2.1:32853"},
      {"unknown attributes skipped",
       Msg(kBindingSuccess, {{0x7777, Hex("01")}, {0xC001, Hex("0102030405")}, {0x0020, kXorV4}}),
       "192.0.2.1:32853"},
      {"bytes past the declared length ignored",
       [] {
         // Adds two bytes after a well-formed message; the parse must read only as far as the
         // declared length.
         auto m = Msg(kBindingSuccess, {{0x0020, kXorV4}});
         m.insert(m.end(), {0xde, 0xad});
         return m;
       }(),
       "192.0.2.1:32853"},
      {"19 bytes",
       [] {
         // A message with no attributes is exactly the 20-byte header, so dropping one byte leaves
         // 19, one short.
         auto m = Msg(kBindingSuccess, {});
         m.pop_back();
         return m;
       }(),
       "response is not a STUN packet"},
      {"top bits set", Msg(0xC101, {{0x0020, kXorV4}}), "response is not a STUN packet"},
      {"bad cookie",
       [] {
         auto m = Msg(kBindingSuccess, {{0x0020, kXorV4}});
         // Byte 7 is the last byte of the magic cookie.
         m[7] ^= 1;
         return m;
       }(),
       "response is not a STUN packet"},
      {"request", Msg(kBindingRequest, {{0x0020, kXorV4}}), "STUN packet is not a response"},
      {"error response", Msg(0x0111, {{0x0020, kXorV4}}), "STUN packet is not a response"},
      {"length past the datagram", Msg(kBindingSuccess, {{0x0020, kXorV4}}, 16), "STUN response has malformed attributes"},
      {"length not whole words", Msg(kBindingSuccess, {{0x0020, kXorV4}}, 10),
       "STUN response has malformed attributes"},
      {"attribute past the declared length", Msg(kBindingSuccess, {{0x0020, kXorV4}}, 8),
       "STUN response has malformed attributes"},
      {"family 3", Msg(kBindingSuccess, {{0x0020, Hex("0003 a147 e112 a643")}}),
       "STUN response has malformed attributes"},
      {"IPv4 family with IPv6 length", Msg(kBindingSuccess, {{0x0020, Hex("0001 a147 0113 a9fa a5d3 f179 bc25 f4b5 bed2 b9d9")}}),
       "STUN response has malformed attributes"},
      {"IPv6 family with IPv4 length", Msg(kBindingSuccess, {{0x0020, Hex("0002 a147 e112 a643")}}),
       "STUN response has malformed attributes"},
      {"value shorter than its header", Msg(kBindingSuccess, {{0x0001, Hex("0001")}}),
       "STUN response has malformed attributes"},
      {"bad plain address next to a good xor", Msg(kBindingSuccess, {{0x0020, kXorV4}, {0x0001, Hex("0009 0000")}}),
       "STUN response has malformed attributes"},
      {"no address", Msg(kBindingSuccess, {{0x8022, Hex("6c616e74")}}), "STUN response has no mapped address"},
  };
  // Both outcomes are compared as strings: the mapped address in its printed form on success, or
  // else the error message.
  for (const auto& c : cases) {
    auto r = ParseResponse(c.msg);
    EXPECT_EQ(r ? r->mapped.String() : r.error().Message(), c.want) << c.name;
  }
}

TEST(StunTest, BindingRequests) {
  const TxID tx = CountingTx();
  auto bad_fingerprint = Request(tx);
  bad_fingerprint.back() ^= 1;
  auto changed_software = Request(tx);
  // Byte 24 is the first byte of the SOFTWARE value, right after the 20-byte header and the 4-byte
  // attribute header. It lies inside the bytes the fingerprint covers, so the stored fingerprint
  // no longer matches.
  changed_software[24] = 'L';
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    const char* want;  // empty: parses with the sample or counting ID
  };
  const Case cases[] = {
      {"ours", Request(tx), ""},
      {"no attributes", Msg(kBindingRequest, {}), ""},
      {"unknown attributes", Msg(kBindingRequest, {{0x0003, Hex("00000000")}, {0x8022, Hex("61")}}), ""},
      {"bad fingerprint", bad_fingerprint, "STUN request fingerprint does not match"},
      {"covered bytes changed", changed_software, "STUN request fingerprint does not match"},
      {"fingerprint not last", Msg(kBindingRequest, {{0x8028, Hex("00000000")}, {0x8022, Hex("61")}}),
       "STUN request has malformed attributes"},
      {"short fingerprint", Msg(kBindingRequest, {{0x8028, Hex("0000")}}), "STUN request has malformed attributes"},
      {"length past the datagram", Msg(kBindingRequest, {}, 4), "STUN request has malformed attributes"},
      {"response", Response(tx, AP("192.0.2.1:1")), "STUN packet is not a binding request"},
      {"not STUN", std::vector<uint8_t>(40, 0xff), "request is not a STUN packet"},
  };
  for (const auto& c : cases) {
    auto r = ParseBindingRequest(c.msg);
    // A non-empty want names the expected error; a message that parses anyway prints as "parsed"
    // and fails the comparison.
    if (*c.want) {
      EXPECT_EQ(r ? "parsed" : r.error().Message(), c.want) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
      // Msg always uses kSampleTx while Request uses the counting ID, so a successful parse may
      // yield either one.
      EXPECT_TRUE(*r == tx || *r == kSampleTx) << c.name;
    }
  }
}

}  // namespace
}  // namespace stun
