/*
 * Checks the wire-format reader and writer against hand-built byte strings. It covers name
 * decoding with compression and each refused pointer or label shape, escaping and re-encoding of
 * odd label bytes, and the count and section checks in Parse. It also checks that Builder output,
 * EDNS clamping and ErrorResponse parse back to the fields they were given.
 */
#include "net/dns/dnsmessage/dnsmessage.h"

#include <gtest/gtest.h>

namespace dnsmessage {
namespace {

using Bytes = std::vector<uint8_t>;

// A header with one question and the given further counts.
Bytes Header12(uint16_t qd, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0) {
  // ID 0x1234 and flags 0x0100, which sets only recursion desired; each count fills just the low
  // byte, so a count above 255 would be cut to its low eight bits.
  return {0x12, 0x34, 0x01, 0x00, 0, static_cast<uint8_t>(qd), 0, static_cast<uint8_t>(an),
          0, static_cast<uint8_t>(ns), 0, static_cast<uint8_t>(ar)};
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DNSMessage, ReadsNamesWithCompressionAndRefusesBadPointers) {
  // "a.example." at 12, then a name "www" + pointer to 12.
  const Bytes body = {1, 'a', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 0, 3, 'w', 'w', 'w', 0xc0, 12};
  const Bytes msg = Concat(Header12(1), body);
  size_t off = 12;
  auto first = ReadName(msg, off);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, "a.example.");
  // The 11 bytes of "a.example." run from 12 to 22, so reading stops at 23, where "www" begins.
  EXPECT_EQ(off, 23u);
  auto second = ReadName(msg, off);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, "www.a.example.");
  EXPECT_EQ(off, msg.size());  // past the pointer, not past the target

  struct Case {
    const char* what;
    Bytes body;
  };
  // Each body sits at offset 12. A pointer target must lie before the pointer and past the 12-byte
  // header, 0x40 is a label-type prefix the reader refuses, and the remaining cases run out of
  // bytes.
  const Case bad[] = {
      {"pointer to itself", {0xc0, 12}},
      {"pointer forwards", {0xc0, 14, 1, 'a', 0}},
      {"two pointers in a loop", {1, 'a', 0xc0, 16, 0xc0, 12}},
      {"label past the end", {5, 'a', 'b'}},
      {"no terminating zero", {1, 'a'}},
      {"pointer cut short", {0xc0}},
      {"reserved label type", {0x40, 0}},
      {"pointer into the header", {0xc0, 1}},
  };
  for (const auto& c : bad) {
    Bytes m = Concat(Header12(1), c.body);
    size_t o = 12;
    // At 14 the pointer goes to 16, which is forwards, so the chain 14, 16, 12, 14 is cut at its
    // first jump.
    if (std::string(c.what) == "two pointers in a loop") o = 14;  // start at the pointer after "a"
    EXPECT_FALSE(ReadName(m, o)) << c.what;
  }

  // 128 one-byte labels make a name over 255 bytes.
  Bytes longname;
  // Each label takes two wire bytes, so 128 labels plus the root zero make 257, over the 255
  // limit.
  for (int i = 0; i < 128; i++) longname.insert(longname.end(), {1, 'x'});
  longname.push_back(0);
  Bytes m = Concat(Header12(1), longname);
  size_t o = 12;
  EXPECT_FALSE(ReadName(m, o));
}

TEST(DNSMessage, NamesEscapeOddBytesAndEncodeBack) {
  const Bytes msg = Concat(Header12(1), {3, 'a', '.', 0x01, 1, 'B', 0});
  size_t off = 12;
  auto name = ReadName(msg, off);
  ASSERT_TRUE(name);
  // The label holds "a", a dot and 0x01; the dot is decimal 46 and 0x01 is 1, so both are escaped,
  // and letters keep their case.
  EXPECT_EQ(*name, "a\\046\\001.B.");
  auto wire = EncodeName(*name);
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, Bytes(msg.begin() + 12, msg.end()));

  // Refused: an empty string, an empty inner label, an empty first label, and a 64-byte label, one
  // over the 63 a length byte allows.
  for (const std::string& bad : {std::string(), std::string("a..b."), std::string(".a."), std::string(64, 'x') + "."}) {
    EXPECT_FALSE(EncodeName(bad).ok()) << bad;
  }
  EXPECT_TRUE(IsFQDN("a.b."));
  EXPECT_FALSE(IsFQDN("a.b"));
}

TEST(DNSMessage, ParseChecksCountsAndSections) {
  EXPECT_FALSE(Parse(Bytes{0, 1, 2}));                       // short header
  EXPECT_FALSE(Parse(Header12(1)));                          // question missing
  // 255 answers must fit in 20 bytes, while each record needs at least a one-byte name and ten
  // fixed bytes.
  EXPECT_FALSE(Parse(Concat(Header12(0, 0xff), Bytes(20))));  // more records than bytes could hold
  auto none = ParseFirstQuestion(Header12(0));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrNoQuestions()));
  // A record whose data runs past the end.
  Bytes rr = Concat(Header12(0, 1), {0, 0, 1, 0, 1, 0, 0, 0, 5, 0, 10, 1, 2});
  EXPECT_FALSE(Parse(rr));
}

TEST(DNSMessage, BuildsAnswersThatParseBack) {
  Header h;
  h.ID = 0xbeef;
  h.Response = true;
  h.Authoritative = true;
  h.RecursionDesired = true;
  // A name-error code alongside answers: the builder keeps the header as given and does not check
  // it against the records.
  h.RCode = RCodeNameError;
  Builder b(h);
  ASSERT_FALSE(b.Question({"node.mesh.test.", TypeA, ClassINET}));
  ASSERT_FALSE(b.A(Builder::Section::Answer, "node.mesh.test.", *util::netip::Addr::Parse("100.64.0.1"), 5));
  ASSERT_FALSE(b.AAAA(Builder::Section::Answer, "node.mesh.test.", *util::netip::Addr::Parse("fd7a::1"), 5));
  ASSERT_FALSE(b.PTR(Builder::Section::Answer, "1.0.64.100.in-addr.arpa.", "node.mesh.test.", 5));
  ASSERT_FALSE(b.SOA(Builder::Section::Authority, "mesh.test.", {"mesh.test.", "mesh.test.", 7, 10, 10, 10, 10}, 10));
  b.OPT(1232);
  // An IPv6 address in an A record is an error, and the three answers counted below show the
  // failed call added nothing.
  EXPECT_TRUE(b.A(Builder::Section::Answer, "x.", *util::netip::Addr::Parse("fd7a::1"), 5));  // wrong family
  Bytes msg = b.Finish();

  auto m = Parse(msg);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->header.ID, 0xbeef);
  EXPECT_TRUE(m->header.Response && m->header.Authoritative && m->header.RecursionDesired);
  EXPECT_EQ(m->header.RCode, RCodeNameError);
  ASSERT_EQ(m->Questions.size(), 1u);
  EXPECT_EQ(m->Questions[0].Name, "node.mesh.test.");
  ASSERT_EQ(m->Answers.size(), 3u);
  EXPECT_EQ(m->Answers[0].Type, TypeA);
  EXPECT_EQ(Bytes(msg.begin() + m->Answers[0].DataOffset, msg.begin() + m->Answers[0].DataOffset + 4),
            (Bytes{100, 64, 0, 1}));
  EXPECT_EQ(m->Answers[1].DataLength, 16u);
  // PTR data is a wire name, so ReadName at the data offset yields the target.
  size_t ptr = m->Answers[2].DataOffset;
  EXPECT_EQ(*ReadName(msg, ptr), "node.mesh.test.");
  ASSERT_EQ(m->Authorities.size(), 1u);
  EXPECT_EQ(m->Authorities[0].Type, TypeSOA);
  EXPECT_EQ(m->Authorities[0].TTL, 10u);
  EXPECT_EQ(EDNSBufferSize(msg), 1232);
}

TEST(DNSMessage, EDNSSizeIsReadAndOnlyLowered) {
  auto with_opt = [](uint16_t size) {
    Builder b(Header{});
    EXPECT_FALSE(b.Question({"a.", TypeA, ClassINET}));
    b.OPT(size);
    return b.Finish();
  };
  Bytes big = with_opt(8192);
  // 8192 is above 4095 and is lowered; 1232 is below it and stays.
  ASSERT_TRUE(ClampEDNSBufferSize(big, 4095));
  EXPECT_EQ(EDNSBufferSize(big), 4095);
  Bytes small = with_opt(1232);
  ASSERT_TRUE(ClampEDNSBufferSize(small, 4095));
  EXPECT_EQ(EDNSBufferSize(small), 1232);

  Builder plain(Header{});
  ASSERT_FALSE(plain.Question({"a.", TypeA, ClassINET}));
  Bytes none = plain.Finish();
  EXPECT_EQ(EDNSBufferSize(none), std::nullopt);
  // A message without an OPT record still parses, so clamping reports success with nothing to
  // change; only the unparsable junk gives false.
  EXPECT_TRUE(ClampEDNSBufferSize(none, 4095));
  Bytes junk = {1, 2, 3};
  EXPECT_FALSE(ClampEDNSBufferSize(junk, 4095));
}

TEST(DNSMessage, ErrorResponseKeepsIDQuestionAndRecursionBit) {
  Header h;
  h.ID = 7;
  h.RecursionDesired = true;
  Builder b(h);
  ASSERT_FALSE(b.Question({"x.example.", TypeAAAA, ClassINET}));
  Bytes q = b.Finish();
  auto r = ErrorResponse(q, RCodeServerFailure);
  ASSERT_TRUE(r);
  auto m = Parse(*r);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->header.ID, 7);
  // Recursion-available mirrors the query's recursion-desired bit.
  EXPECT_TRUE(m->header.Response && m->header.RecursionAvailable);
  EXPECT_EQ(m->header.RCode, RCodeServerFailure);
  ASSERT_EQ(m->Questions.size(), 1u);
  EXPECT_EQ(m->Questions[0].Type, TypeAAAA);
  // Two bytes cannot hold a header, so no response is built.
  EXPECT_FALSE(ErrorResponse(Bytes{1, 2}, RCodeServerFailure));
}

}  // namespace
}  // namespace dnsmessage
