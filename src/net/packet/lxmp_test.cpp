/*
 * Tests LXMP encoding and decoding by building packets and reading them back through Parsed.
 * Rejections are round-tripped in both families with and without the MaybeBroken byte. Their text
 * forms and Marshal's error order are checked separately. Pings go through MakeLXMPPong and are
 * compared byte by byte on the inverted header fields. Truncated pongs, pings and key
 * advertisements show each parser's own minimum length.
 */
#include "net/packet/lxmp.h"

#include <gtest/gtest.h>

#include "net/packet/testpacket.h"

namespace packet {
namespace {

using namespace testpacket;

TEST(LXMP, RejectionRoundTrip) {
  for (bool broken : {false, true}) {
    for (const char* src : {"100.64.0.1:41000", "[fd7a:115c:a1e0::1]:41000"}) {
      SCOPED_TRACE(src);
      LXMPRejectedReply r;
      r.IPProto = Proto::TCP;
      r.Src = AP(src);
      // Dst is chosen in Src's family because Marshal refuses mixed families.
      r.Dst = AP(AP(src).addr().Is4() ? "100.64.0.2:22" : "[fd7a:115c:a1e0::2]:22");
      r.Reason = LXMPRejectReason::Shields;
      r.MaybeBroken = broken;
      auto b = r.Generate();
      ASSERT_TRUE(b.ok()) << b.error().Message();
      Parsed p = Decoded(*b);
      EXPECT_EQ(p.IPProto, Proto::LXMP);
      EXPECT_EQ(p.Src.addr(), r.Dst.addr());  // from the refusing node
      EXPECT_EQ(p.Dst.addr(), r.Src.addr());
      EXPECT_EQ(LXMPTypeOf(p), LXMPType::Rejected);
      auto got = ParseLXMPRejected(p);
      ASSERT_TRUE(got);
      // Matching String() compares protocol, both endpoints and reason at once, which proves the
      // ports came back in flow order despite the address swap.
      EXPECT_EQ(got->String(), r.String());
      EXPECT_EQ(got->MaybeBroken, broken);
      // Expected sizes are 27 or 28 bytes for IPv4 and 47 or 48 for IPv6.
      EXPECT_EQ(b->size(), r.Len());
    }
  }
}

TEST(LXMP, RejectionTextsAndErrors) {
  LXMPRejectedReply r;
  r.IPProto = Proto::TCP;
  r.Src = AP("100.64.0.1:41000");
  r.Dst = AP("100.64.0.2:22");
  EXPECT_EQ(r.String(), "LXMP-reject-flow{TCP 100.64.0.1:41000 > 100.64.0.2:22}: acl");
  EXPECT_EQ(ToString(static_cast<LXMPRejectReason>(0x42)), "0x42");
  EXPECT_EQ(ToString(LXMPRejectReason::HostIPForwardingUnavailable), "host-ip-forwarding-unavailable");
  // 26 bytes is one short of the 27-byte IPv4 rejection without the flag.
  std::vector<uint8_t> small(26);
  EXPECT_EQ(r.Marshal(small).Message(), "buffer too small");
  r.Src = AddrPort();
  // The validity check runs before the size check, so the small buffer still yields this error.
  EXPECT_EQ(r.Marshal(small).Message(), "bogus src IP");
  r.Src = AP("[fd7a::1]:1");  // families of the two ends differ
  EXPECT_EQ(r.Generate().error().Message(), "bogus src IP");
}

TEST(LXMP, PingPong) {
  const std::array<uint8_t, 8> data = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto [a, b] : {std::pair{"100.64.0.1", "100.64.0.2"}, std::pair{"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::2"}}) {
    SCOPED_TRACE(a);
    auto ping = *MakeLXMPPacket(IP(a), IP(b), LXMPPingPayload(data));
    Parsed p = Decoded(ping);
    ASSERT_EQ(ParseLXMPPing(p), data);
    std::vector<uint8_t> out(100);
    size_t n = MakeLXMPPong(p, 41641, out);
    // A 9-byte ping message becomes an 11-byte pong under the same header.
    ASSERT_EQ(n, ping.size() + 2);
    out.resize(n);
    Parsed q = Decoded(out);
    EXPECT_EQ(q.Src.addr(), IP(b));
    EXPECT_EQ(q.Dst.addr(), IP(a));
    auto pong = ParseLXMPPong(q);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->Data, data);
    EXPECT_EQ(pong->PeerAPIPort, 41641);
    if (q.IPVersion == 4) {
      // Summing a header whose checksum field is correct gives 0.
      EXPECT_EQ(Checksum(std::span(out).first(20)), 0);
      // Byte 4 is the high byte of the IPv4 identification.
      EXPECT_EQ(out[4], static_cast<uint8_t>(~ping[4]));
    } else {
      EXPECT_EQ(out[0], ping[0]);  // version and the high traffic-class bits stay
      // The low four bits of byte 1 are the top bits of the 20-bit flow label; byte 0 and the high
      // half of byte 1 must not change.
      EXPECT_EQ(out[1] & 0x0f, ~ping[1] & 0x0f);
      EXPECT_EQ(out[3], static_cast<uint8_t>(~ping[3]));
    }
    // The pong's type byte is 'o', so message() rejects it as a ping.
    EXPECT_EQ(MakeLXMPPong(q, 1, out), 0u);  // only pings are answered
  }
}

TEST(LXMP, ShortMessages) {
  auto msg = [](std::vector<uint8_t> payload) {
    return *MakeLXMPPacket(IP("100.64.0.1"), IP("100.64.0.2"), payload);
  };
  // A pong of 9 or 10 bytes carries no port.
  for (size_t n : {9u, 10u}) {
    std::vector<uint8_t> payload(n, 0);
    payload[0] = 'o';
    auto b = msg(payload);
    auto pong = ParseLXMPPong(Decoded(b));
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->PeerAPIPort, 0);
  }
  // Type plus 7 data bytes is 8 bytes, enough for Decode's 7-byte LXMP minimum but one short of a
  // ping.
  auto eight = msg({'p', 1, 2, 3, 4, 5, 6, 7});
  EXPECT_FALSE(ParseLXMPPing(Decoded(eight)));
  key::DiscoPublic k = key::NewDisco().Public();
  auto advert = msg(LXMPDiscoKeyAdvertisementPayload(k));
  EXPECT_EQ(ParseLXMPDiscoKeyAdvertisement(Decoded(advert)), k);
  advert.pop_back();
  // Byte 3 is the low byte of the IPv4 total length: 53 (20 + 33) becomes 52 to match the trimmed
  // buffer. Otherwise decode4 would reject the packet outright.
  advert[3]--;  // keep the declared length honest
  Parsed p = Decoded(advert);
  ASSERT_EQ(p.IPProto, Proto::LXMP);
  EXPECT_FALSE(ParseLXMPDiscoKeyAdvertisement(p));
  // The 32-byte message is too short for an advertisement. It also carries type 'a', so it is no
  // rejection either.
  EXPECT_FALSE(ParseLXMPRejected(p));
}

}  // namespace
}  // namespace packet
