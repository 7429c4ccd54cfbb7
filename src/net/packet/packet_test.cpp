/*
 * Tests Parsed decoding, the checksum rewrites, echo replies and tuples against packets built by
 * the test helpers. A table of good, truncated, lying and fragmented packets pins the version,
 * protocol, text and transport offset that Decode must produce. A fuzz pass over prefixes and
 * random byte corruptions checks that the views never leave the buffer. The rewrite tests compare
 * incremental checksum updates with a full recomputation.
 */
#include "net/packet/packet.h"

#include <gtest/gtest.h>

#include <random>

#include "net/packet/testpacket.h"

namespace packet {
namespace {

using namespace testpacket;

std::vector<uint8_t> With(std::vector<uint8_t> b, size_t at, uint8_t v) {
  b[at] = v;
  return b;
}
std::vector<uint8_t> Truncated(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}
// An IPv4 packet with the fragment field set.
std::vector<uint8_t> Frag4(uint16_t field) {
  auto b = UDPPacket("1.2.3.4:5", "5.6.7.8:6", {1, 2, 3});
  // Bytes 6 and 7 hold the flags and the fragment offset: 0x2000 sets more-fragments at offset 0,
  // while 10 is offset 10 with no flags.
  b[6] = static_cast<uint8_t>(field >> 8);
  b[7] = static_cast<uint8_t>(field);
  return b;
}
// An IPv6 packet with a fragment header of `offset` (8-byte units) before `inner`.
std::vector<uint8_t> Frag6(uint16_t offset, Proto inner, std::vector<uint8_t> transport) {
  // The header is the inner protocol, a reserved byte, the 13-bit offset shifted left by 3 across
  // two bytes, and a 4-byte identification. Offset 10 gives the bytes 0x00 and 0x50.
  std::vector<uint8_t> t = {static_cast<uint8_t>(inner), 0, static_cast<uint8_t>(offset >> 5),
                            static_cast<uint8_t>(offset << 3), 0, 0, 0, 1};
  t.insert(t.end(), transport.begin(), transport.end());
  return Packet(IP("fd7a:115c:a1e0::1"), IP("fd7a:115c:a1e0::2"), static_cast<Proto>(44), t);
}

// An empty text or a zero subofs skips that check for the case.
struct DecodeCase {
  const char* name;
  std::vector<uint8_t> b;
  int version;
  Proto proto;
  std::string text;  // String() of the record
  size_t subofs = 0;
};

TEST(Parsed, DecodeTable) {
  const auto a4 = IP("100.64.0.1"), b4 = IP("100.64.0.2");
  const auto syn = TCPPacket("100.64.0.1:1234", "100.64.0.2:80", TCPSyn);
  const auto udp6 = UDPPacket("[fd7a:115c:a1e0::1]:53", "[fd7a:115c:a1e0::2]:5353", {9});
  // "length beyond buffer" truncates the SYN below its declared length, so the version is 4 but no
  // address is set. "ihl 4" gives a 16-byte header, and "ihl 15" gives 60 bytes, past the declared
  // length. "first fragment" still decodes as UDP because only LXMP refuses more-fragments.
  const std::vector<DecodeCase> cases = {
      {"empty", {}, 0, Proto::Unknown, "Unknown{???}"},
      {"short v4", Truncated(syn, 19), 0, Proto::Unknown, "Unknown{???}"},
      {"tcp syn", syn, 4, Proto::TCP, "TCP{100.64.0.1:1234 > 100.64.0.2:80}", 20},
      {"length beyond buffer", Truncated(syn, 39), 4, Proto::Unknown, "Unknown{invalid AddrPort > invalid AddrPort}"},
      {"length below header", With(syn, 3, 19), 4, Proto::Unknown, ""},
      {"ihl 4", With(syn, 0, 0x44), 4, Proto::Unknown, ""},
      {"ihl 15 beyond length", With(syn, 0, 0x4f), 4, Proto::Unknown, ""},
      {"tcp header cut", Packet(a4, b4, Proto::TCP, Truncated(TCP(1, 2, TCPSyn), 19)), 4, Proto::Unknown, ""},
      {"udp 8 bytes", Packet(a4, b4, Proto::UDP, UDP(7, 9)), 4, Proto::UDP, "UDP{100.64.0.1:7 > 100.64.0.2:9}", 20},
      {"udp 7 bytes", Packet(a4, b4, Proto::UDP, Truncated(UDP(7, 9), 7)), 4, Proto::Unknown, ""},
      {"icmp 4 bytes", Packet(a4, b4, Proto::ICMPv4, {8, 0, 0, 0}), 4, Proto::ICMPv4, "ICMPv4{100.64.0.1:0 > 100.64.0.2:0}", 20},
      {"icmp 3 bytes", Packet(a4, b4, Proto::ICMPv4, {8, 0, 0}), 4, Proto::Unknown, ""},
      {"igmp 7 bytes", Packet(a4, b4, Proto::IGMP, {1, 2, 3, 4, 5, 6, 7}), 4, Proto::Unknown, ""},
      {"sctp 11 bytes", Packet(a4, b4, Proto::SCTP, std::vector<uint8_t>(11)), 4, Proto::Unknown, ""},
      {"sctp 12 bytes", Packet(a4, b4, Proto::SCTP, {0, 1, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}), 4, Proto::SCTP,
       "SCTP{100.64.0.1:1 > 100.64.0.2:2}", 20},
      {"lxmp 7 bytes", Packet(a4, b4, Proto::LXMP, {'!', 6, 'A', 0, 1, 0, 2}), 4, Proto::LXMP, "", 20},
      {"lxmp 6 bytes", Packet(a4, b4, Proto::LXMP, {'!', 6, 'A', 0, 1, 0}), 4, Proto::Unknown, ""},
      {"lxmp more fragments", With(Packet(a4, b4, Proto::LXMP, {'!', 6, 'A', 0, 1, 0, 2}), 6, 0x20), 4, Proto::Unknown, ""},
      {"claims 255", Packet(a4, b4, Proto::Fragment, {1, 2, 3, 4}), 4, Proto::Unknown, ""},
      {"gre kept", Packet(a4, b4, Proto::GRE, {0, 0, 0x08, 0}), 4, Proto::GRE, "GRE{100.64.0.1:0 > 100.64.0.2:0}", 20},
      {"frag offset 1", Frag4(1), 4, Proto::Unknown, ""},
      {"frag offset 9", Frag4(9), 4, Proto::Unknown, ""},
      {"frag offset 10", Frag4(10), 4, Proto::Fragment, "Frag{1.2.3.4:0 > 5.6.7.8:0}"},
      {"first fragment", Frag4(0x2000), 4, Proto::UDP, "", 20},
      {"udp6", udp6, 6, Proto::UDP, "UDP{[fd7a:115c:a1e0::1]:53 > [fd7a:115c:a1e0::2]:5353}", 40},
      {"short v6", Truncated(udp6, 39), 0, Proto::Unknown, "Unknown{???}"},
      {"v6 length beyond buffer", Truncated(udp6, 48), 6, Proto::Unknown, ""},
      {"v6 hop-by-hop", Packet(IP("fd7a::1"), IP("fd7a::2"), Proto::Unknown, {17, 0, 0, 0, 0, 0, 0, 0}), 6,
       Proto::Unknown, ""},
      {"v6 frag 0", Frag6(0, Proto::UDP, UDP(1, 2)), 6, Proto::UDP, "", 48},
      {"v6 frag 5", Frag6(5, Proto::UDP, UDP(1, 2)), 6, Proto::Unknown, ""},
      {"v6 frag 10", Frag6(10, Proto::UDP, UDP(1, 2)), 6, Proto::Fragment, ""},
      {"v6 frag header cut", Truncated(Frag6(0, Proto::UDP, {}), 47), 6, Proto::Unknown, ""},
      {"icmp6", ICMPPacket("fd7a::1", "fd7a::2", 128), 6, Proto::ICMPv6, "ICMPv6{[fd7a::1]:0 > [fd7a::2]:0}", 40},
      {"version 5", With(syn, 0, 0x55), 0, Proto::Unknown, "Unknown{???}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    p.Decode(c.b);
    EXPECT_EQ(p.IPVersion, c.version);
    EXPECT_EQ(p.IPProto, c.proto) << ToString(p.IPProto);
    if (!c.text.empty()) {
      EXPECT_EQ(p.String(), c.text);
    }
    if (c.subofs) {
      EXPECT_EQ(p.subofs, c.subofs);
    }
  }
}

TEST(Parsed, FieldsOfTCP) {
  auto b = Packet(IP("100.64.0.1"), IP("100.64.0.2"), Proto::TCP, TCP(1234, 80, TCPSynAck, {1, 2, 3}));
  Parsed p = Decoded(b);
  EXPECT_EQ(p.TCPFlags, TCPSynAck);
  EXPECT_FALSE(p.IsTCPSyn());
  // 43 = 20-byte IPv4 header + 20-byte TCP header + 3 data bytes; SynAck is not a bare SYN, so
  // IsTCPSyn is false.
  EXPECT_EQ(p.length, 43u);
  EXPECT_EQ(p.dataofs, 40u);
  EXPECT_EQ(p.Payload().size(), 3u);
  // A data offset that points past the packet gives an empty payload.
  b[20 + 12] = 0xf0;
  p = Decoded(b);
  EXPECT_EQ(p.IPProto, Proto::TCP);
  EXPECT_TRUE(p.Payload().empty());
}

// Every prefix and random corruption of real packets decodes without reading
// past the buffer (checked by the sanitizer builds) and with views inside it.
TEST(Parsed, NeverOutsideBuffer) {
  std::vector<std::vector<uint8_t>> seeds = {
      TCPPacket("100.64.0.1:1", "100.64.0.2:80", TCPSyn),
      UDPPacket("[fd7a::1]:1", "[fd7a::2]:2", {1, 2, 3, 4}), Frag6(0, Proto::TCP, TCP(1, 2, TCPSyn)),
      ICMPPacket("1.2.3.4", "5.6.7.8", 8)};
  // A fixed seed makes every failure reproducible.
  std::mt19937 rng(1);
  for (const auto& seed : seeds) {
    for (size_t n = 0; n <= seed.size(); n++) {
      for (int round = 0; round < 20; round++) {
        std::vector<uint8_t> b(seed.begin(), seed.begin() + static_cast<long>(n));
        // Round 0 checks the bare prefix, and the other rounds overwrite one random byte.
        if (round && n) b[rng() % n] = static_cast<uint8_t>(rng());
        Parsed p;
        p.Decode(b);
        auto t = p.Transport(), d = p.Payload();
        if (!t.empty()) {
          // Each check compares the end of a view with the end of the buffer.
          EXPECT_LE(t.data() + t.size(), b.data() + b.size());
        }
        if (!d.empty()) {
          EXPECT_LE(d.data() + d.size(), b.data() + b.size());
        }
        (void)p.String();
        (void)p.IsEchoRequest();
        (void)p.IsError();
      }
    }
  }
}

TEST(Parsed, ProtoNames) {
  EXPECT_EQ(ToString(Proto::LXMP), "LXMP");
  EXPECT_EQ(ToString(Proto::Fragment), "Frag");
  EXPECT_EQ(ToString(static_cast<Proto>(200)), "IPProto-200");
}

TEST(Parsed, Hexdump) {
  std::vector<uint8_t> b;
  // The bytes run from '?' upward, so with the first two replaced the rows show dots for 0x00 and
  // 0xff and a padded four-byte second row.
  for (int i = 0; i < 20; i++) b.push_back(static_cast<uint8_t>('A' + i - 2));
  b[0] = 0x00;
  b[1] = 0xff;
  EXPECT_EQ(Hexdump(b),
            "  0000  00 ff 41 42 43 44 45 46  47 48 49 4a 4b 4c 4d 4e  ..ABCDEFGHIJKLMN\n"
            "  0010  4f 50 51 52                                       OPQR");
}

TEST(Checksums, RewritesMatchRecomputation) {
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    Addr src, dst;
  };
  const std::vector<Case> cases = {
      {"tcp4", Packet(IP("100.64.0.1"), IP("100.64.0.2"), Proto::TCP, TCP(1, 2, TCPAck, {1, 2, 3})),
       IP("100.99.0.7"), IP("100.64.0.9")},
      {"udp6", UDPPacket("[fd7a:115c:a1e0::1]:4", "[fd7a:115c:a1e0::2]:5", {7, 7, 7}), IP("fd7a:115c:a1e0::77"),
       IP("fd7a:115c:a1e0::99")},
      {"icmp6", ICMPPacket("fd7a::1", "fd7a::2", 128), IP("fd7a::5"), IP("fd7a::6")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = c.b;
    Parsed p = Decoded(b);
    ASSERT_TRUE(UpdateSrcAddr(p, b, c.src));
    ASSERT_TRUE(UpdateDstAddr(p, b, c.dst));
    EXPECT_EQ(p.Src.addr(), c.src);
    auto want = b;
    RecomputeChecksums(want);
    // The incremental updates must leave exactly the bytes a full recomputation writes.
    EXPECT_EQ(b, want);
    EXPECT_EQ(Decoded(b).Dst.addr(), c.dst);
  }
  // A family mismatch changes nothing.
  auto b = cases[0].b;
  Parsed p = Decoded(b);
  EXPECT_FALSE(UpdateSrcAddr(p, b, IP("fd7a::1")));
  EXPECT_EQ(b, cases[0].b);
  // An IPv4 UDP datagram without a checksum keeps none.
  b = UDPPacket("1.2.3.4:1", "5.6.7.8:2", {1});
  // Bytes 26 and 27 are the UDP checksum, and zero means an IPv4 datagram carries none. The
  // rewrite must keep it zero rather than fill one in.
  b[26] = b[27] = 0;
  p = Decoded(b);
  ASSERT_TRUE(UpdateSrcAddr(p, b, IP("9.9.9.9")));
  EXPECT_EQ(b[26], 0);
  EXPECT_EQ(b[27], 0);
}

TEST(Checksums, EchoReply) {
  for (auto [src, dst] : {std::pair{"100.64.0.1", "100.100.100.100"}, std::pair{"fd7a::1", "fd7a:115c:a1e0::53"}}) {
    SCOPED_TRACE(src);
    auto req = ICMPPacket(src, dst, IP(src).Is4() ? 8 : 128);
    Parsed p = Decoded(req);
    std::vector<uint8_t> out(2000);
    size_t n = MakeEchoReply(p, out);
    // The reply reuses the request's length and body.
    ASSERT_EQ(n, req.size());
    out.resize(n);
    Parsed r = Decoded(out);
    EXPECT_TRUE(r.IsEchoResponse());
    EXPECT_EQ(r.Src.addr(), IP(dst));
    EXPECT_EQ(r.Dst.addr(), IP(src));
    auto want = out;
    RecomputeChecksums(want);
    EXPECT_EQ(out, want);
    if (r.IPVersion == 4) {
      EXPECT_EQ(out[4], static_cast<uint8_t>(~req[4]));
      EXPECT_EQ(out[5], static_cast<uint8_t>(~req[5]));
      EXPECT_EQ(Checksum(std::span(out).first(20)), 0);
    }
    // Type 0 or 129 is no echo request, so nothing is built.
    EXPECT_EQ(MakeEchoReply(r, out), 0u);  // a reply is not answered
  }
}

TEST(Tuple, MapsIPv4) {
  // The same IPv4 address written plainly or in mapped IPv6 form gives equal address bytes and
  // prints as IPv4.
  auto t = Tuple::Make(Proto::UDP, AP("1.2.3.4:5"), AP("[::ffff:5.6.7.8]:9"));
  EXPECT_EQ(t.src, IP("::ffff:1.2.3.4").As16());
  EXPECT_EQ(t.dst, IP("::ffff:5.6.7.8").As16());
  EXPECT_EQ(t.String(), "(UDP 1.2.3.4:5 => 5.6.7.8:9)");
}

}  // namespace
}  // namespace packet
