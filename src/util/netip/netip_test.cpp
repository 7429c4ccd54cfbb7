/*
 * Tests for netip. Most cases run through one table-driven helper that calls a type's Parse on
 * each input and either compares String() with the expected text or checks that the parse fails.
 * Direct checks cover the zero values, the handling of IPv4-mapped addresses, the order between
 * families, the address-class predicates, and prefix masking and containment.
 */
#include "util/netip/netip.h"

#include <span>

#include <gtest/gtest.h>

namespace util::netip {
namespace {

// Because an empty out means failure, a case can never expect a successful parse whose text form
// is empty.
struct ParseCase {
  std::string_view in, out;  // out empty: the parse must fail
};

// Parses each input and checks its text form, or that it fails.
template <class T>
void CheckParse(std::span<const ParseCase> cases) {
  for (const auto& c : cases) {
    auto r = T::Parse(c.in);
    // Failing cases stop here, so r is only dereferenced after a successful parse.
    if (c.out.empty()) {
      EXPECT_FALSE(r.ok()) << c.in;
      continue;
    }
    // ASSERT ends the test on an unexpected failure, so r->String() is never reached on an error
    // result.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(r->String(), c.out);
  }
}

TEST(NetipAddr, ParseAndFormat) {
  const ParseCase cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"FD7A:115C:A1E0::53", "fd7a:115c:a1e0::53"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"1.2.3", ""},
      {"1.2.3.4.5", ""},
      {"01.2.3.4", ""},
      {"256.1.1.1", ""},
      {"1.2.3.4 ", ""},
      {"fe80::1%eth0", ""},
      {"1:2", ""},
      {"", ""},
  };
  CheckParse<Addr>(cases);
}

// The zero Addr prints "invalid IP" as String but marshals to "", so UnmarshalText("") can
// round-trip it.
TEST(NetipAddr, FamiliesAndZero) {
  EXPECT_EQ(Addr().String(), "invalid IP");
  EXPECT_EQ(Addr().MarshalText(), "");
  Addr mapped = *Addr::Parse("::ffff:10.0.0.1");
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Unmap(), *Addr::Parse("10.0.0.1"));
  // The defaulted comparison looks at family_ first, and None < V4 < V6, so every IPv4 address
  // sorts before "::".
  EXPECT_LT(*Addr::Parse("255.255.255.255"), *Addr::Parse("::"));
  Addr a = *Addr::Parse("1.2.3.4");
  EXPECT_FALSE(a.UnmarshalText("nonsense").IsNil());
  EXPECT_EQ(a, *Addr::Parse("1.2.3.4")) << "a failed parse keeps the value";
  EXPECT_TRUE(a.UnmarshalText("").IsNil());
  EXPECT_FALSE(a.IsValid());
}

TEST(NetipAddr, Classes) {
  struct Case {
    std::string_view addr;
    // Expected results of IsLoopback, IsMulticast, IsLinkLocalUnicast and IsPrivate, in that
    // order.
    bool loopback, multicast, linkLocal, priv;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false, false},     {"::1", true, false, false, false},
      {"224.0.0.251", false, true, false, false},   {"ff02::1", false, true, false, false},
      {"169.254.1.1", false, false, true, false},   {"fe80::1", false, false, true, false},
      {"febf::1", false, false, true, false},       {"fec0::1", false, false, false, false},
      {"10.1.2.3", false, false, false, true},      {"172.31.0.1", false, false, false, true},
      {"172.32.0.1", false, false, false, false},   {"192.168.1.5", false, false, false, true},
      {"fd7a:115c:a1e0::1", false, false, false, true}, {"192.0.2.1", false, false, false, false},
      {"2001:db8::1", false, false, false, false},
  };
  for (const auto& c : cases) {
    const Addr a = *Addr::Parse(c.addr);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.addr;
    EXPECT_EQ(a.IsMulticast(), c.multicast) << c.addr;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal) << c.addr;
    EXPECT_EQ(a.IsPrivate(), c.priv) << c.addr;
  }
}

TEST(NetipAddrPort, ParseAndFormat) {
  const ParseCase cases[] = {
      {"1.2.3.4:41641", "1.2.3.4:41641"},
      {"[::1]:0", "[::1]:0"},
      {"[fd7a:115c:a1e0:0::1]:443", "[fd7a:115c:a1e0::1]:443"},
      {"::1:80", ""},          // IPv6 needs brackets
      {"[1.2.3.4]:80", ""},    // IPv4 must not have them
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4", ""},
  };
  CheckParse<AddrPort>(cases);
}

TEST(NetipPrefix, ParseMaskContain) {
  auto p = *Prefix::Parse("100.64.1.2/10");
  EXPECT_EQ(p.String(), "100.64.1.2/10") << "host bits are kept";
  EXPECT_EQ(p.Masked().String(), "100.64.0.0/10");
  EXPECT_TRUE(p.Contains(*Addr::Parse("100.127.255.255")));
  EXPECT_FALSE(p.Contains(*Addr::Parse("100.128.0.0")));
  // The mapped form is an IPv6 Addr, and the test expects the IPv4 prefix not to contain it.
  EXPECT_FALSE(p.Contains(*Addr::Parse("::ffff:100.64.0.1")));
  EXPECT_TRUE(Prefix::Parse("fd7a:115c:a1e0::1/128")->IsSingleIP());
  EXPECT_EQ(Prefix::Parse("::/0")->Masked().String(), "::/0");
  // These inputs are too long for the family, have no length, have an empty length, have a leading
  // zero, or have a bad address.
  for (std::string_view bad : {"1.2.3.4/33", "1.2.3.4", "1.2.3.4/", "1.2.3.4/08", "::/129", "x/8"}) {
    EXPECT_FALSE(Prefix::Parse(bad).ok()) << bad;
  }
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
}

}  // namespace
}  // namespace util::netip
