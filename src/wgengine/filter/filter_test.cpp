/*
 * Checks the filter end to end. Each test builds a Filter from a few compiled rules, feeds it
 * packets made by the testpacket helpers through RunIn, RunOut, Check or UpdateOutboundFlowState,
 * and compares verdicts, drop reasons, flow-cache sizes and log lines. TestFilter supplies the
 * shared rule set, and kLocal the destinations treated as the node's own. A last test pins
 * FlowCache's recency and bound on its own.
 */
#include "wgengine/filter/filter.h"
#include "wgengine/filter/testrules.h"

#include <gtest/gtest.h>

#include "net/packet/lxmp.h"
#include "net/packet/testpacket.h"

namespace filter {
namespace {

using namespace testrules;

using namespace packet::testpacket;
using packet::Proto;

// The metadata address is local so that the inbound metadata case reaches the rules instead of
// failing the local check.
const std::vector<Prefix> kLocal = Prefixes({"100.64.0.2/32", "fd7a:115c:a1e0::2/128", "169.254.169.254/32"});

std::shared_ptr<Filter> TestFilter(const Filter* prev = nullptr) {
  // Rule 1 opens port 22 from the mesh ranges in both families, rule 2 opens 443 anywhere to
  // holders of cap admin, and rules 3 and 4 name their own protocol numbers, one with all ports
  // and one with port 9.
  auto [ms, err] = MatchesFromFilterRules({
      Rule({"100.64.0.0/10", "fd7a:115c:a1e0::/48"}, {Dst("100.64.0.2", 22, 22), Dst("fd7a:115c:a1e0::2", 22, 22)}),
      Rule({"cap:admin"}, {Dst("*", 443, 443)}),
      Rule({"10.9.0.0/16"}, {Dst("100.64.0.2", 0, 65535)}, {47}),
      Rule({"10.8.0.0/16"}, {Dst("100.64.0.2", 9, 9)}, {132}),
  });
  EXPECT_FALSE(err);
  auto has_cap = [](const Addr& src, std::string_view cap) { return cap == "admin" && src == IP("100.99.0.1"); };
  return Filter::New(ms, has_cap, kLocal, {}, prev, {});
}

// This overwrites IPv4 header bytes 6 and 7, which hold the flags and fragment offset, so the flag
// bits are cleared as well.
std::vector<uint8_t> Frag4(uint16_t offset) {
  auto b = UDPPacket("100.64.0.1:5", "100.64.0.2:6", {1, 2, 3});
  b[6] = static_cast<uint8_t>(offset >> 8);
  b[7] = static_cast<uint8_t>(offset);
  return b;
}

// The payload is a 12-byte header: the two ports big-endian, then zeros.
std::vector<uint8_t> SCTPPacket(std::string_view src, std::string_view dst) {
  auto s = AP(src), d = AP(dst);
  return Packet(s.addr(), d.addr(), Proto::SCTP,
                {static_cast<uint8_t>(s.port() >> 8), static_cast<uint8_t>(s.port()),
                 static_cast<uint8_t>(d.port() >> 8), static_cast<uint8_t>(d.port()), 0, 0, 0, 0, 0, 0, 0, 0});
}

std::vector<uint8_t> Short(std::vector<uint8_t> b, size_t n) {
  b.resize(n);
  return b;
}

struct VerdictCase {
  const char* name;
  std::vector<uint8_t> b;
  Response want;
};

TEST(Filter, RunInTable) {
  const auto lxmp = *packet::MakeLXMPPacket(IP("8.8.8.8"), IP("100.64.0.2"), packet::LXMPPingPayload({}));
  const std::vector<VerdictCase> cases = {
      {"empty", {}, Response::Accept},
      {"too short", Short(TCPPacket("100.64.0.1:1", "100.64.0.2:22", packet::TCPSyn), 19), Response::Drop},
      {"unknown proto", Packet(IP("fd7a::1"), IP("fd7a:115c:a1e0::2"), Proto::Unknown, {6, 0, 0, 0, 0, 0, 0, 0}),
       Response::Drop},
      {"multicast", UDPPacket("100.64.0.1:1", "224.0.0.251:5353"), Response::Drop},
      {"link-local", UDPPacket("100.64.0.1:1", "169.254.1.1:22"), Response::Drop},
      {"syn allowed", TCPPacket("100.64.0.1:1", "100.64.0.2:22", packet::TCPSyn), Response::Accept},
      {"syn other port", TCPPacket("100.64.0.1:1", "100.64.0.2:23", packet::TCPSyn), Response::Drop},
      {"syn not local", TCPPacket("100.64.0.1:1", "100.64.0.3:22", packet::TCPSyn), Response::Drop},
      {"syn outside", TCPPacket("8.8.8.8:1", "100.64.0.2:22", packet::TCPSyn), Response::Drop},
      {"ack", TCPPacket("8.8.8.8:1", "100.64.0.2:23", packet::TCPAck), Response::Accept},
      {"syn-ack", TCPPacket("8.8.8.8:1", "100.64.0.2:23", packet::TCPSynAck), Response::Accept},
      {"syn6", TCPPacket("[fd7a:115c:a1e0::1]:1", "[fd7a:115c:a1e0::2]:22", packet::TCPSyn), Response::Accept},
      {"syn6 other port", TCPPacket("[fd7a:115c:a1e0::1]:1", "[fd7a:115c:a1e0::2]:80", packet::TCPSyn),
       Response::Drop},
      {"cap holder", TCPPacket("100.99.0.1:1", "100.64.0.2:443", packet::TCPSyn), Response::Accept},
      {"cap lacking", TCPPacket("100.99.0.9:1", "100.64.0.2:443", packet::TCPSyn), Response::Drop},
      {"udp allowed", UDPPacket("100.64.0.1:1", "100.64.0.2:22"), Response::Accept},
      {"udp other port", UDPPacket("100.64.0.1:1", "100.64.0.2:53"), Response::Drop},
      {"echo from mesh", ICMPPacket("100.64.0.1", "100.64.0.2", 8), Response::Accept},
      {"echo from outside", ICMPPacket("8.8.8.8", "100.64.0.2", 8), Response::Drop},
      {"echo from cap holder", ICMPPacket("100.99.0.1", "100.64.0.2", 8), Response::Accept},
      {"echo reply", ICMPPacket("8.8.8.8", "100.64.0.2", 0), Response::Accept},
      {"unreachable", ICMPPacket("8.8.8.8", "100.64.0.2", 3, 1), Response::Accept},
      {"echo reply6", ICMPPacket("2001:db8::1", "fd7a:115c:a1e0::2", 129), Response::Accept},
      {"packet too big6", ICMPPacket("2001:db8::1", "fd7a:115c:a1e0::2", 2), Response::Accept},
      {"gre allowed", Packet(IP("10.9.1.1"), IP("100.64.0.2"), Proto::GRE, {0, 0, 8, 0}), Response::Accept},
      {"gre from mesh", Packet(IP("100.64.0.1"), IP("100.64.0.2"), Proto::GRE, {0, 0, 8, 0}), Response::Drop},
      {"sctp allowed", SCTPPacket("10.8.0.1:1", "100.64.0.2:9"), Response::Accept},
      {"sctp other port", SCTPPacket("10.8.0.1:1", "100.64.0.2:10"), Response::Drop},
      {"lxmp", lxmp, Response::Accept},
      {"fragment 10", Frag4(10), Response::Accept},
      {"fragment 5", Frag4(5), Response::Drop},
      {"metadata address", UDPPacket("10.9.0.1:1", "169.254.169.254:80"), Response::Drop},
  };
  auto f = TestFilter();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Verdicts are compared as text so that a failure prints their names.
    EXPECT_EQ(ToString(f->RunIn(Decoded(c.b), 0)), ToString(c.want));
  }
}

TEST(Filter, NoRulesAndShieldsUp) {
  auto none = Filter::New({}, nullptr, kLocal, {}, nullptr, {});
  // `none` is not shields-up, so this filter gets its own empty cache instead of none's.
  auto shields = Filter::NewShieldsUpFilter(kLocal, {}, none.get(), {});
  EXPECT_TRUE(shields->IsShieldsUp());
  const auto lxmp = *packet::MakeLXMPPacket(IP("100.64.0.1"), IP("100.64.0.2"), packet::LXMPPingPayload({}));
  for (auto* f : {none.get(), shields.get()}) {
    EXPECT_EQ(f->RunIn(Decoded(TCPPacket("100.64.0.1:1", "100.64.0.2:22", packet::TCPAck)), 0), Response::Accept);
    EXPECT_EQ(f->RunIn(Decoded(TCPPacket("100.64.0.1:1", "100.64.0.2:22", packet::TCPSynAck)), 0), Response::Accept);
    EXPECT_EQ(f->RunIn(Decoded(TCPPacket("100.64.0.1:1", "100.64.0.2:22", packet::TCPSyn)), 0), Response::Drop);
    EXPECT_EQ(f->RunIn(Decoded(ICMPPacket("100.64.0.1", "100.64.0.2", 0)), 0), Response::Accept);
    EXPECT_EQ(f->RunIn(Decoded(ICMPPacket("100.64.0.1", "100.64.0.2", 8)), 0), Response::Drop);
    EXPECT_EQ(f->RunIn(Decoded(lxmp), 0), Response::Accept);
    auto out = UDPPacket("100.64.0.2:4000", "100.64.0.1:53");
    auto reply = UDPPacket("100.64.0.1:53", "100.64.0.2:4000");
    // For each filter the reply is dropped until RunOut records the outbound flow, since the two
    // caches are separate.
    EXPECT_EQ(f->RunIn(Decoded(reply), 0), Response::Drop);
    EXPECT_EQ(f->RunOut(Decoded(out), 0).first, Response::Accept);
    EXPECT_EQ(f->RunIn(Decoded(reply), 0), Response::Accept);
    f->RunOut(Decoded(UDPPacket("100.64.0.2:4001", "100.64.0.1:53")), 0);  // new flow for the next round
  }
  // A shields-up filter starts afresh unless it follows another one.
  auto fresh = Filter::NewShieldsUpFilter(kLocal, {}, none.get(), {});
  // none's cache holds flows, yet a shields-up filter built from it starts empty.
  EXPECT_EQ(fresh->FlowCacheLen(), 0u);
  auto again = Filter::NewShieldsUpFilter(kLocal, {}, shields.get(), {});
  // A shields-up filter built from another shares that filter's cache and so reports the flows
  // recorded in the loop.
  EXPECT_EQ(again->FlowCacheLen(), shields->FlowCacheLen());
  EXPECT_GT(again->FlowCacheLen(), 0u);
  // A filter without local addresses admits nothing, not even replies.
  auto nolocal = Filter::New({}, nullptr, {}, {}, none.get(), {});
  EXPECT_EQ(nolocal->RunIn(Decoded(TCPPacket("100.64.0.1:1", "100.64.0.2:22", packet::TCPAck)), 0), Response::Drop);
}

TEST(Filter, FlowCacheIsMirroredAndBounded) {
  auto f = TestFilter();
  auto reply = UDPPacket("100.64.0.1:53", "100.64.0.2:4000");
  // The mirrored tuple only: a reply from another port is not return traffic.
  f->RunOut(Decoded(UDPPacket("100.64.0.2:4000", "100.64.0.1:54")), 0);
  EXPECT_EQ(f->RunIn(Decoded(reply), 0), Response::Drop);
  // This flow's mirrored tuple equals the reply's tuple, so the reply now passes.
  f->RunOut(Decoded(UDPPacket("100.64.0.2:4000", "100.64.0.1:53")), 0);
  EXPECT_EQ(f->RunIn(Decoded(reply), 0), Response::Accept);
  // The cache carries over to a filter built from this one.
  auto next = TestFilter(f.get());
  EXPECT_EQ(next->RunIn(Decoded(reply), 0), Response::Accept);
  // 511 newer flows keep it (the reply just refreshed it); the 512th evicts it.
  for (int i = 0; i < 511; i++) {
    // Before the loop the cache holds the :54 flow and the freshly refreshed reply flow; the 511th
    // add goes past 512 and evicts the :54 flow.
    next->UpdateOutboundFlowState(Decoded(UDPPacket("100.64.0.2:5000", "100.64.1.1:" + std::to_string(1000 + i))));
  }
  EXPECT_EQ(next->FlowCacheLen(), 512u);
  EXPECT_EQ(next->RunIn(Decoded(reply), 0), Response::Accept);
  for (int i = 0; i < 512; i++) {
    // Each of these 512 flows is newer than every earlier entry, so together they push all of them
    // out, the reply's flow included.
    next->UpdateOutboundFlowState(Decoded(UDPPacket("100.64.0.2:6000", "100.64.1.1:" + std::to_string(1000 + i))));
  }
  EXPECT_EQ(next->FlowCacheLen(), 512u);
  EXPECT_EQ(next->RunIn(Decoded(reply), 0), Response::Drop);
  // TCP is never recorded.
  next->RunOut(Decoded(TCPPacket("100.64.0.2:7000", "100.64.0.1:80", packet::TCPSyn)), 0);
  // No rule opens port 7000 and TCP left no cache entry, so the SYN is dropped.
  EXPECT_EQ(next->RunIn(Decoded(TCPPacket("100.64.0.1:80", "100.64.0.2:7000", packet::TCPSyn)), 0), Response::Drop);
}

TEST(Filter, RunOutReasons) {
  auto f = TestFilter();
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    Response want;
    std::string_view reason;
  };
  // The unknown case keeps 27 bytes, one short of a 20-byte IPv4 header plus an 8-byte UDP header,
  // and expects the unknown-protocol label.
  const std::vector<Case> cases = {
      {"empty", {}, Response::Accept, ""},
      {"too short", Short(UDPPacket("100.64.0.2:1", "100.64.0.1:2"), 10), Response::Drop, ReasonTooShort},
      {"unknown", Short(UDPPacket("100.64.0.2:1", "100.64.0.1:2"), 27), Response::Drop, ReasonUnknownProtocol},
      {"multicast", UDPPacket("100.64.0.2:1", "224.0.0.251:5353"), Response::Drop, ReasonMulticast},
      {"multicast6", UDPPacket("[fd7a:115c:a1e0::2]:1", "[ff02::fb]:5353"), Response::Drop, ReasonMulticast},
      {"link-local", UDPPacket("100.64.0.2:1", "169.254.1.1:80"), Response::Drop, ReasonLinkLocalUnicast},
      {"link-local6", UDPPacket("[fd7a:115c:a1e0::2]:1", "[fe80::1]:80"), Response::Drop, ReasonLinkLocalUnicast},
      {"metadata", UDPPacket("100.64.0.2:1", "169.254.169.254:80"), Response::Accept, ""},
      {"anything else", TCPPacket("100.64.0.2:1", "8.8.8.8:443", packet::TCPSyn), Response::Accept, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [r, reason] = f->RunOut(Decoded(c.b), LogDrops | LogAccepts);
    EXPECT_EQ(r, c.want);
    EXPECT_EQ(reason, c.reason);
  }
  // A link-local allow hook lets such a destination through.
  f->LinkLocalAllowHooks.push_back([](const packet::Parsed& p) {
    return std::pair{p.Dst.addr() == IP("169.254.1.1"), std::string("dhcp")};
  });
  // cases[5] is the IPv4 link-local packet dropped above, which the hook now lets through.
  EXPECT_EQ(f->RunOut(Decoded(cases[5].b), 0).first, Response::Accept);
}

TEST(Filter, IngressHooksAndCheck) {
  auto f = TestFilter();
  auto syn = TCPPacket("100.64.0.1:1", "100.64.0.2:8080", packet::TCPSyn);
  // No rule opens 8080, so without hooks the SYN is dropped.
  EXPECT_EQ(f->RunIn(Decoded(syn), 0), Response::Drop);
  int asked = 0;
  f->IngressAllowHooks.push_back([&](const packet::Parsed&) {
    asked++;
    return std::pair{false, std::string()};
  });
  f->IngressAllowHooks.push_back([&](const packet::Parsed& p) {
    return std::pair{p.Dst.port() == 8080, std::string("served here")};
  });
  // Hooks run in order: the first declines and is counted, then the second accepts port 8080.
  EXPECT_EQ(f->RunIn(Decoded(syn), 0), Response::Accept);
  EXPECT_EQ(asked, 1);
  // Hooks are not asked about packets a rule already decided.
  EXPECT_EQ(f->RunIn(Decoded(TCPPacket("100.64.0.1:1", "100.64.0.2:22", packet::TCPSyn)), 0), Response::Accept);
  // A rule admitted the port-22 SYN, so the counting hook was not called again.
  EXPECT_EQ(asked, 1);

  auto g = TestFilter();
  // Check marks TCP as a bare SYN, so port 22 passes and port 23 does not.
  EXPECT_EQ(g->Check(IP("100.64.0.1"), IP("100.64.0.2"), 22, Proto::TCP), Response::Accept);
  EXPECT_EQ(g->Check(IP("100.64.0.1"), IP("100.64.0.2"), 23, Proto::TCP), Response::Drop);
  EXPECT_EQ(g->Check(IP("100.64.0.1"), IP("100.64.0.2"), 0, Proto::ICMPv4), Response::Accept);
  EXPECT_EQ(g->Check(IP("8.8.8.8"), IP("100.64.0.2"), 0, Proto::ICMPv4), Response::Drop);
  // A v4 source with a v6 destination is refused before any rule.
  EXPECT_EQ(g->Check(IP("100.64.0.1"), IP("fd7a:115c:a1e0::2"), 22, Proto::TCP), Response::Drop);
  EXPECT_EQ(g->Check(Addr(), IP("100.64.0.2"), 22, Proto::TCP), Response::Drop);
  // Rule 1's v6 half admits UDP to port 22 as well, matching the "udp allowed" case above.
  EXPECT_EQ(g->Check(IP("fd7a:115c:a1e0::1"), IP("fd7a:115c:a1e0::2"), 22, Proto::UDP), Response::Accept);
}

TEST(Filter, LogLines) {
  std::vector<std::string> lines;
  // Collects each line the filter writes.
  util::Logf logf([&](std::string_view l) { lines.emplace_back(l); });
  auto [ms, err] = MatchesFromFilterRules({Rule({"100.64.0.1"}, {Dst("100.64.0.2", 22, 22)})});
  // The log ranges include the multicast block, so only the outbound-drop rule in logRateLimit
  // keeps the multicast line out.
  auto f = Filter::New(ms, nullptr, kLocal, Prefixes({"100.64.0.0/10", "224.0.0.0/4"}), nullptr, logf);
  // Port 23 matches no rule, which gives one Drop line.
  f->RunIn(Decoded(TCPPacket("100.64.0.1:1", "100.64.0.2:23", packet::TCPSyn)), LogDrops | LogAccepts);
  // The accepted SYN adds an Accept line with a hex dump whose first header bytes include 00 28,
  // the 40-byte length also printed.
  f->RunIn(Decoded(TCPPacket("100.64.0.1:1", "100.64.0.2:22", packet::TCPSyn)), LogDrops | LogAccepts | HexdumpAccepts);
  // Outside the log ranges, or an outbound multicast drop: no line.
  f->RunIn(Decoded(TCPPacket("8.8.8.8:1", "100.64.0.2:23", packet::TCPSyn)), LogDrops);
  f->RunOut(Decoded(UDPPacket("100.64.0.2:1", "224.0.0.251:5353")), LogDrops);
  // No flags, no line.
  f->RunIn(Decoded(TCPPacket("100.64.0.1:1", "100.64.0.2:23", packet::TCPSyn)), 0);
  // Only the drop and the accept are logged; every other call is filtered out before the rate
  // limiters.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Drop: TCP{100.64.0.1:1 > 100.64.0.2:23} 40 no rules matched\n");
  EXPECT_TRUE(lines[1].starts_with("[v1] Accept: TCP{100.64.0.1:1 > 100.64.0.2:22} 40 tcp ok\n  0000  45 00 00 28"))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with("\n"));
}

TEST(Filter, ResponseText) {
  EXPECT_EQ(ToString(Response::DropSilently), "DropSilently");
  EXPECT_EQ(ToString(Response::noVerdict), "noVerdict");
  // 9 is outside the enum, so the fallback text comes back.
  EXPECT_EQ(ToString(static_cast<Response>(9)), "???");
}

}  // namespace
}  // namespace filter

namespace filter {
namespace {

// A cache of 3 shows that Get and a repeated Add both refresh recency, and that an Add beyond the
// bound drops the least recent entry.
TEST(FlowCache, RecencyAndBound) {
  auto tuple = [](uint16_t port) {
    return packet::Tuple::Make(Proto::UDP, packet::testpacket::AP("100.64.0.1:53"),
                               util::netip::AddrPort(packet::testpacket::IP("100.64.0.2"), port));
  };
  FlowCache c(3);
  for (uint16_t p : {1, 2, 3}) c.Add(tuple(p));
  EXPECT_TRUE(c.Get(tuple(1)));  // now the most recent: 1, 3, 2
  c.Add(tuple(4));               // evicts 2
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_FALSE(c.Get(tuple(2)));
  c.Add(tuple(3));  // already there: 3, 4, 1
  c.RemoveOldest();  // 1
  EXPECT_FALSE(c.Get(tuple(1)));
  EXPECT_TRUE(c.Get(tuple(3)));
  EXPECT_TRUE(c.Get(tuple(4)));
  EXPECT_EQ(c.Len(), 2u);
  // A default-constructed cache holds 1000 entries without evicting, and RemoveOldest still drops
  // the first one added.
  FlowCache unbounded;
  for (uint16_t p = 0; p < 1000; p++) unbounded.Add(tuple(p));
  EXPECT_EQ(unbounded.Len(), 1000u);
  unbounded.RemoveOldest();
  EXPECT_FALSE(unbounded.Get(tuple(0)));
}

}  // namespace
}  // namespace filter
