/*
 * Drives the resolver through its two entry points with table-driven cases: Respond for the local
 * answer or the decision to forward, and Query on an io_context loop for truncation, forwarding
 * without an upstream and refusal after Close. Before each test a fixture installs one fixed
 * Config with hosts, one subdomain host and two local domains. Each answer is checked as compact
 * text from Summary, so a case states the rcode, the answer records and any SOA authority record
 * in one string.
 */
#include "net/dns/resolver/resolver.h"

#include <gtest/gtest.h>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dns/resolver/testupstream.h"
#include "testing/co_assert.h"
#include "testing/loop.h"

namespace resolver {
namespace {

namespace dm = dnsmessage;
using testing::Bytes;
using testing::MakeQuery;
using util::netip::Addr;

// The parse result is dereferenced without a check, so only literal addresses known to parse
// belong here.
Addr IP(const char* s) { return *Addr::Parse(s); }

// "rcode=N" and each record as TYPE:value, in order; "SOA:zone" for an
// authority record.
std::string Summary(const Bytes& msg) {
  // Record data is read straight from msg at each record's DataOffset, so Summary must get the
  // same buffer that was parsed; A and AAAA are printed only when the data length matches the
  // address size, and anything else shows as its numeric type, so an unexpected record changes the
  // string and fails the comparison.
  auto m = dm::Parse(msg);
  if (!m) return "unparsable: " + m.error().Message();
  std::string out = "rcode=" + std::to_string(m->header.RCode);
  for (const auto& r : m->Answers) {
    const uint8_t* d = msg.data() + r.DataOffset;
    if (r.Type == dm::TypeA && r.DataLength == 4) {
      out += " A:" + Addr::V4({d[0], d[1], d[2], d[3]}).String();
    } else if (r.Type == dm::TypeAAAA && r.DataLength == 16) {
      std::array<uint8_t, 16> b;
      std::copy(d, d + 16, b.begin());
      out += " AAAA:" + Addr::V6(b).String();
    } else if (r.Type == dm::TypePTR) {
      size_t off = r.DataOffset;
      out += " PTR:" + dm::ReadName(msg, off).value_or("?");
    } else {
      out += " type" + std::to_string(r.Type);
    }
  }
  for (const auto& r : m->Authorities) out += (r.Type == dm::TypeSOA ? " SOA:" : " NS?:") + r.Name;
  return out;
}

// Builds the ip6.arpa name by walking the bytes from last to first and writing each one's low
// nibble, then its high nibble, one label per nibble, 32 labels in all; for an address ending in
// ::1 the name starts "1.0.0.0." from the last byte 0x01.
std::string ReverseV6(Addr a) {
  std::string out;
  const auto& b = a.As16();
  const char* hex = "0123456789abcdef";
  for (int i = 15; i >= 0; i--) {
    out += hex[b[i] & 0xf];
    out += '.';
    out += hex[b[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa.";
}

class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    r_ = Resolver::New(io_.get_executor(), ForwarderOptions{});
    Config cfg;
    cfg.Hosts = {
        {"node1.mesh.test.", {IP("100.64.0.1"), IP("fd7a:115c:a1e0::1")}},
        {"v4only.mesh.test.", {IP("100.64.0.2")}},
        {"sub.mesh.test.", {IP("100.64.0.3")}},
        {"extra.example.com.", {IP("10.0.0.5")}},
    };
    cfg.SubdomainHosts = {"sub.mesh.test."};
    // The resolver is authoritative for these two zones, so misses under them get rcode 3 with the
    // zone's SOA; extra.example.com. is a host outside any zone and gets no SOA.
    cfg.LocalDomains = {"64.100.in-addr.arpa.", "mesh.test."};
    r_->SetConfig(cfg);
  }
  boost::asio::io_context io_;
  std::shared_ptr<Resolver> r_;
};

TEST_F(ResolverTest, LocalAnswers) {
  struct Case {
    std::string name;
    uint16_t type;
    std::string want;
  };
  const Case cases[] = {
      {"node1.mesh.test.", dm::TypeA, "rcode=0 A:100.64.0.1"},
      {"NODE1.Mesh.Test.", dm::TypeAAAA, "rcode=0 AAAA:fd7a:115c:a1e0::1"},
      {"node1.mesh.test.", dm::TypeALL, "rcode=0 A:100.64.0.1"},
      {"v4only.mesh.test.", dm::TypeAAAA, "rcode=0 SOA:mesh.test."},
      {"deep.x.sub.mesh.test.", dm::TypeA, "rcode=0 A:100.64.0.3"},
      {"x.v4only.mesh.test.", dm::TypeA, "rcode=3 SOA:mesh.test."},  // not a subdomain host
      {"missing.mesh.test.", dm::TypeA, "rcode=3 SOA:mesh.test."},
      {"extra.example.com.", dm::TypeA, "rcode=0 A:10.0.0.5"},
      {"extra.example.com.", dm::TypeAAAA, "rcode=0"},  // no zone, no SOA
      {"hidden.onion.", dm::TypeA, "rcode=3"},
      {"meshdns.localhost-lanternix-daemon.", dm::TypeA, "rcode=0 A:100.100.100.100"},
      {"meshdns.localhost-lanternix-daemon.", dm::TypeAAAA, "rcode=0 AAAA:fd7a:115c:a1e0::53"},
      {"10-1-2-3-via-7.", dm::TypeAAAA, "rcode=0 AAAA:fd7a:115c:a1e0:b1a:0:7:a01:203"},
      {"10-1-2-3-via-0x10.via.lanternix.net.", dm::TypeALL, "rcode=0 AAAA:fd7a:115c:a1e0:b1a:0:10:a01:203"},
      {"10-1-2-3-via-7.", dm::TypeA, "rcode=0"},
      {"node1.mesh.test.", 15 /* MX */, "rcode=0"},
      {"node1.mesh.test.", dm::TypeNS, "rcode=4"},
      {"node1.mesh.test.", dm::TypeAXFR, "rcode=4"},
      // Reverse names.
      {"1.0.64.100.in-addr.arpa.", dm::TypePTR, "rcode=0 PTR:node1.mesh.test."},
      {"100.100.100.100.in-addr.arpa.", dm::TypePTR, "rcode=0 PTR:meshdns.localhost-lanternix-daemon."},
      {ReverseV6(IP("fd7a:115c:a1e0::1")), dm::TypePTR, "rcode=0 PTR:node1.mesh.test."},
      {ReverseV6(IP("fd7a:115c:a1e0::6440:2")), dm::TypePTR, "rcode=0 PTR:v4only.mesh.test."},
      {ReverseV6(IP("fd7a:115c:a1e0::53")), dm::TypePTR, "rcode=0 PTR:meshdns.localhost-lanternix-daemon."},
      {"9.9.64.100.in-addr.arpa.", dm::TypePTR, "rcode=3 SOA:64.100.in-addr.arpa."},
  };
  for (const auto& c : cases) {
    Bytes q = MakeQuery(c.name, c.type, 0x4242);
    auto got = r_->Respond(q);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Summary(*got), c.want) << c.name << " type " << c.type;
    auto h = dm::ParseHeader(*got);
    // Every local answer, including empty and error ones, must echo the query ID and set the
    // response, authoritative and recursion-available flags.
    EXPECT_TRUE(h->Response && h->Authoritative && h->RecursionAvailable && h->ID == 0x4242) << c.name;
  }
}

TEST_F(ResolverTest, NamesThatAreNotLocalAreForwarded) {
  // Each case must come back as ErrNotOurName rather than an answer: names outside the local
  // domains, a reverse name outside the 64.100 zone, a DNS-SD browse name inside it, a partial
  // ip6.arpa name, a four-in-six label under example.org., and an octet of 300.
  const std::pair<std::string, uint16_t> cases[] = {
      {"example.org.", dm::TypeA},
      {"mesh.test.example.", dm::TypeA},
      {"4.3.2.1.in-addr.arpa.", dm::TypePTR},  // outside every local domain
      {"b._dns-sd._udp.0.64.100.in-addr.arpa.", dm::TypePTR},
      {"0.0.1.ip6.arpa.", dm::TypePTR},  // fewer than 32 nibbles
      {"10-1-2-3-via-7.example.org.", dm::TypeAAAA},
      {"300-1-2-3-via-7.", dm::TypeAAAA},
  };
  for (const auto& [name, type] : cases) {
    auto got = r_->Respond(MakeQuery(name, type));
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().Is(ErrNotOurName())) << name << ": " << got.error().Message();
  }
}

TEST_F(ResolverTest, MalformedQueries) {
  // No question: format error with the query's ID.
  Bytes none = {0xab, 0xcd, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
  // A 12-byte header with ID 0xabcd, only the recursion-desired bit set and every count zero.
  auto got = r_->Respond(none);
  ASSERT_TRUE(got);
  EXPECT_EQ(dm::ParseHeader(*got)->ID, 0xabcd);
  EXPECT_EQ(dm::RCodeOf(*got), dm::RCodeFormatError);
  // A question cut short.
  Bytes cut = MakeQuery("node1.mesh.test.", dm::TypeA);
  cut.resize(cut.size() - 3);
  got = r_->Respond(cut);
  ASSERT_TRUE(got);
  EXPECT_EQ(dm::RCodeOf(*got), dm::RCodeFormatError);
  // A response is not a query.
  Bytes resp = MakeQuery("node1.mesh.test.", dm::TypeA);
  // Setting the top bit of the third byte marks the message as a response, which yields an error
  // instead of a format-error reply; three bytes, too short for a header, also yield an error.
  resp[2] |= 0x80;
  got = r_->Respond(resp);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ErrNotQuery()));
  EXPECT_FALSE(r_->Respond(Bytes{1, 2, 3}));
}

TEST_F(ResolverTest, UDPAnswersLongerThanTheClientsBufferAreFlaggedTruncated) {
  // A name near the 255-byte limit makes an answer over 512 bytes.
  std::string name;
  // Five labels of 46 bytes plus mesh.test. make a 246-byte wire name, which the answer carries in
  // both the question and the record.
  for (int i = 0; i < 5; i++) name += std::string(46, 'a') + ".";
  name += "mesh.test.";
  Config cfg;
  cfg.Hosts = {{name, {IP("100.64.0.9")}}};
  r_->SetConfig(cfg);
  struct Case {
    std::string family;
    uint16_t edns;
    bool want_tc;
  };
  // Only UDP without EDNS keeps the 512-byte limit; an EDNS size of 1232 lifts it above this
  // answer and TCP has no such limit, so only the first case expects TC.
  for (const Case& c : {Case{"udp", 0, true}, Case{"udp", 1232, false}, Case{"tcp", 0, false}}) {
    Bytes answer;
    brimtest::RunLoop(io_, [&]() -> boost::asio::awaitable<void> {
      auto got = co_await r_->Query(util::Context::Background(io_.get_executor()), MakeQuery(name, dm::TypeA, 1, c.edns),
                                    c.family, {});
      CO_ASSERT_TRUE(got) << got.error().Message();
      answer = *got;
    });
    // All three answers exceed 512 bytes, so the TC bit is the only thing that differs between the
    // cases.
    EXPECT_GT(answer.size(), 512u);
    EXPECT_EQ(dm::IsTruncated(answer), c.want_tc) << c.family << " " << c.edns;
    EXPECT_EQ(Summary(answer), "rcode=0 A:100.64.0.9");  // never shortened
  }
}

TEST_F(ResolverTest, ForwardedQueryWithoutUpstreamIsServfailAndClosedResolverRefuses) {
  Bytes answer;
  brimtest::RunLoop(io_, [&]() -> boost::asio::awaitable<void> {
    auto got = co_await r_->Query(util::Context::Background(io_.get_executor()), MakeQuery("example.org.", dm::TypeA, 9),
                                  "udp", {});
    CO_ASSERT_TRUE(got) << got.error().Message();
    answer = *got;
  });
  // With default ForwarderOptions there is no upstream, so a name that must be forwarded comes
  // back as SERVFAIL (rcode 2) with the query's ID, not as an error.
  EXPECT_EQ(Summary(answer), "rcode=2");
  EXPECT_EQ(dm::ParseHeader(answer)->ID, 9);

  // After Close even a local name yields ErrClosed instead of an answer.
  r_->Close();
  brimtest::RunLoop(io_, [&]() -> boost::asio::awaitable<void> {
    auto got = co_await r_->Query(util::Context::Background(io_.get_executor()),
                                  MakeQuery("node1.mesh.test.", dm::TypeA), "udp", {});
    CO_ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(util::ErrClosed()));
  });
}

}  // namespace
}  // namespace resolver
