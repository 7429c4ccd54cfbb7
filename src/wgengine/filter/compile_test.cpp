/*
 * Tests the filter rule compiler. It checks ParseIPSet across its text forms and error messages,
 * and MatchesFromFilterRules through the text of its matches and its error policy. It also reads
 * capability grants back through a Filter and checks PortRange text.
 */
#include <gtest/gtest.h>

#include "wgengine/filter/filter.h"
#include "wgengine/filter/testrules.h"

namespace filter {
namespace {

using namespace testrules;

// Joins prefixes with single spaces, so a whole set compares as one string.
std::string Texts(const std::vector<Prefix>& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : " ") + p.String();
  return out;
}

TEST(ParseIPSet, Table) {
  struct Case {
    std::string in;
    std::string prefixes;
    std::string cap;
    std::string err;
  };
  // "cap:" gives an empty capability and no prefixes; a bad range end keeps the address parser's
  // message.
  const std::vector<Case> cases = {
      {"*", "0.0.0.0/0 ::/0", "", ""},
      {"cap:admin", "", "admin", ""},
      {"cap:", "", "", ""},
      {"10.0.0.1-10.0.0.6", "10.0.0.1/32 10.0.0.2/31 10.0.0.4/31 10.0.0.6/32", "", ""},
      {"10.0.0.0-10.0.0.255", "10.0.0.0/24", "", ""},
      {"0.0.0.0-255.255.255.255", "0.0.0.0/0", "", ""},
      {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/0", "", ""},
      {"fd7a::1-fd7a::2", "fd7a::1/128 fd7a::2/128", "", ""},
      {"10.0.0.5-10.0.0.1", "", "", "invalid IP range \"10.0.0.5-10.0.0.1\""},
      {"10.0.0.1-fd7a::1", "", "", "invalid IP range \"10.0.0.1-fd7a::1\""},
      {"10.0.0.x-10.0.0.1", "", "", "ParseAddr(\"10.0.0.x\"): unable to parse IP"},
      {"100.64.0.1", "100.64.0.1/32", "", ""},
      {"fe80::1%eth0", "fe80::1/128", "", ""},
      {"bogus", "", "", "invalid IP address \"bogus\""},
      {"10.0.0.0/8", "10.0.0.0/8", "", ""},
      {"10.0.0.1/24", "", "", "10.0.0.1/24 contains non-network bits set"},
      {"10.0.0.0/33", "", "", "netip.ParsePrefix(\"10.0.0.0/33\"): bad bits after slash: \"33\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseIPSet(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(Texts(r->prefixes), c.prefixes);
    EXPECT_EQ(r->cap, c.cap);
  }
}

TEST(MatchesFromFilterRules, Compiles) {
  // As used here, Rule takes sources, destinations and optional protocol numbers, and Dst takes an
  // address set and a first and last port.
  auto [ms, err] = MatchesFromFilterRules({
      Rule({"100.64.0.0/10", "cap:admin", "fd7a:115c:a1e0::/48"}, {Dst("100.64.0.2", 22, 22), Dst("*", 0, 65535)}),
      Rule({"10.0.0.1"}, {Dst("10.0.0.3-10.0.0.4", 80, 90)}, {47, 300, 132}),
      Rule({"10.0.0.1"}, {Dst("10.0.0.2", 1, 1)}, {300}),
  });
  EXPECT_FALSE(err) << err.Message();
  ASSERT_EQ(ms.size(), 3u);
  // No protocols gives the four defaults. cap:admin goes to SrcCaps rather than Srcs, and "*" with
  // ports 0–65535 becomes two prefixes with port *.
  EXPECT_EQ(ms[0].String(),
            "[TCP UDP ICMPv4 ICMPv6][100.64.0.0/10,fd7a:115c:a1e0::/48]=>[100.64.0.2/32:22,0.0.0.0/0:*,::/0:*]");
  EXPECT_EQ(ms[0].SrcCaps, std::vector<std::string>{"admin"});
  EXPECT_TRUE(ms[0].SrcsContains.Contains(Addr::Parse("100.100.1.1").value()));
  EXPECT_FALSE(ms[0].SrcsContains.Contains(Addr::Parse("100.128.0.1").value()));
  // 300 is dropped as out of range, and 47 and 132 print as GRE and SCTP. Because .3 is odd, the
  // range splits into two /32s.
  EXPECT_EQ(ms[1].String(), "[GRE SCTP]10.0.0.1/32=>[10.0.0.3/32:80-90,10.0.0.4/32:80-90]");
  // With its only protocol dropped, the list is empty.
  EXPECT_EQ(ms[2].String(), "[]10.0.0.1/32=>10.0.0.2/32:1");
}

TEST(MatchesFromFilterRules, Errors) {
  // A bad entry is skipped, the first error kept, the rest compiled.
  auto [ms, err] = MatchesFromFilterRules({
      Rule({"10.0.0.1/24", "bogus", "10.1.0.0/16"}, {Dst("10.0.0.2", 1, 1)}),
      Rule({"*"}, {Dst("cap:foo", 1, 1), Dst("10.0.0.9", 2, 2)}),
  });
  // The first rule's non-network-bits error is replaced by the second rule's capability error.
  EXPECT_EQ(err.Message(), "unexpected capability \"foo\" in DstPorts");
  ASSERT_EQ(ms.size(), 2u);
  // Both bad sources are skipped; the rule is kept with its one valid source.
  EXPECT_EQ(Texts(ms[0].Srcs), "10.1.0.0/16");
  EXPECT_EQ(ms[1].String(), "[TCP UDP ICMPv4 ICMPv6][0.0.0.0/0,::/0]=>10.0.0.9/32:2");

  std::tie(ms, err) = MatchesFromFilterRules({Rule({"10.0.0.1/24"}, {Dst("10.0.0.2", 1, 1)})});
  EXPECT_EQ(err.Message(), "10.0.0.1/24 contains non-network bits set");
  // An error in the only source still leaves a match, with no sources.
  EXPECT_EQ(ms.size(), 1u);

  auto bits = Rule({"*"}, {Dst("*", 1, 1)});
  bits.SrcBits = {32};
  std::tie(ms, err) = MatchesFromFilterRules({Rule({"*"}, {Dst("*", 1, 1)}), bits});
  EXPECT_EQ(err.Message(), "unexpected SrcBits; control plane should not send this to this client version");
  // SrcBits in the second rule drops the first rule's match as well.
  EXPECT_TRUE(ms.empty());

  auto dbits = Rule({"*"}, {Dst("*", 1, 1)});
  dbits.DstPorts[0].Bits = 24;
  std::tie(ms, err) = MatchesFromFilterRules({dbits});
  EXPECT_EQ(err.Message(), "unexpected DstBits; control plane should not send this to this client version");
  EXPECT_TRUE(ms.empty());
}

TEST(MatchesFromFilterRules, CapGrants) {
  auto rule = Rule({"100.64.0.1"}, {});
  lantcfg::CapGrant g;
  g.Dsts = {Prefix::Parse("100.64.0.2/32").value(), Prefix::Parse("fd7a::/64").value()};
  g.Caps = {"cap-a"};
  g.CapMap["cap-b"] = {lantcfg::RawMessage{"1"}, lantcfg::RawMessage{"{\"x\":2}"}};
  rule.CapGrant = {g};
  auto [ms, err] = MatchesFromFilterRules({rule});
  ASSERT_FALSE(err);
  ASSERT_EQ(ms.size(), 1u);
  // Two destinations, each with one plain capability and one CapMap entry, give four entries in
  // destination order, so the third belongs to fd7a::/64.
  ASSERT_EQ(ms[0].Caps.size(), 4u);
  EXPECT_EQ(ms[0].Caps[0].Cap, "cap-a");
  EXPECT_EQ(ms[0].Caps[1].Cap, "cap-b");
  EXPECT_EQ(ms[0].Caps[1].Values.size(), 2u);
  EXPECT_EQ(ms[0].Caps[2].Dst.String(), "fd7a::/64");

  auto f = Filter::New(ms, nullptr, {}, {}, nullptr, {});
  // A source in the rule and a destination in a grant yield both capabilities.
  auto caps = f->CapsWithValues(Addr::Parse("100.64.0.1").value(), Addr::Parse("100.64.0.2").value());
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->size(), 2u);
  // A plain capability has no values; CapMap values keep their raw text.
  EXPECT_TRUE((*caps)["cap-a"].empty());
  EXPECT_EQ((*caps)["cap-b"][1].text, "{\"x\":2}");
  // A destination outside every grant, a source outside the rule, or a zero address each give no
  // result.
  EXPECT_FALSE(f->CapsWithValues(Addr::Parse("100.64.0.1").value(), Addr::Parse("100.64.0.3").value()));
  EXPECT_FALSE(f->CapsWithValues(Addr::Parse("100.64.0.9").value(), Addr::Parse("100.64.0.2").value()));
  EXPECT_FALSE(f->CapsWithValues(Addr(), Addr::Parse("100.64.0.2").value()));
  // A grant carries no packets: the rule has no destinations to match.
  EXPECT_TRUE(f->Matches4().empty());
}

TEST(PortRange, Text) {
  // The full range prints as *, one port as its number, and others as first-last.
  EXPECT_EQ((filtertype::PortRange{0, 65535}).String(), "*");
  EXPECT_EQ((filtertype::PortRange{22, 22}).String(), "22");
  EXPECT_EQ((filtertype::PortRange{1, 1024}).String(), "1-1024");
}

}  // namespace
}  // namespace filter
