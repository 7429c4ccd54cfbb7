/*
 * Tests the portmapper's in-memory pieces without sockets: the NAT-PMP and PCP request builders
 * and parsers, the pxpMapExchange state machine fed with canned gateway answers, SSDP search and
 * response text, UPnP location URLs, device-description parsing, and the UPnP port suggestion with
 * its lease fallback. pcpMapAnswer builds the 60-byte PCP MAP answer that both the PCP parser test
 * and the exchange test use. The IP and AP helpers dereference the parse result without checking
 * it, so they only suit literal addresses known to be valid.
 */
#include <gtest/gtest.h>

#include "net/portmapper/mapping.h"
#include "net/portmapper/pxp.h"
#include "net/portmapper/ssdp.h"
#include "net/portmapper/upnp_add.h"
#include "net/portmapper/upnp_desc.h"

namespace portmapper {
namespace {

namespace netip = util::netip;
using Bytes = std::vector<uint8_t>;

// Dereferences the optional directly, so a malformed literal here is undefined behaviour rather
// than a test failure.
netip::Addr IP(const char* s) { return *netip::Addr::Parse(s); }
netip::AddrPort AP(const char* s) { return *netip::AddrPort::Parse(s); }

// Checks request bytes at fixed offsets, so a field written one slot off shows up as a byte
// mismatch.
TEST(PxPCodec, Requests) {
  EXPECT_EQ(BuildPMPPublicAddrRequest(), (Bytes{0, 0}));
  // Bytes 4–5 hold the internal port (41641 = 0xa2a9), bytes 6–7 the requested external port (0
  // means any), and bytes 8–11 the lifetime (7200 = 0x1c20).
  EXPECT_EQ(BuildPMPMapRequest(41641, 0, 7200), (Bytes{0, 1, 0, 0, 0xa2, 0xa9, 0, 0, 0, 0, 0x1c, 0x20}));
  const Bytes announce = BuildPCPAnnounceRequest(IP("192.168.1.7"));
  // The announce request is 24 bytes long, and the client address is written into its last 16
  // bytes in IPv4-mapped form: ff ff followed by 192.168.1.7.
  ASSERT_EQ(announce.size(), 24u);
  EXPECT_EQ(Bytes(announce.begin(), announce.begin() + 8), (Bytes{2, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(announce.begin() + 18, announce.end()), (Bytes{0xff, 0xff, 192, 168, 1, 7}));

  PCPNonce nonce;
  // Nonce bytes 1..12 are all different, so a nonce copied to the wrong offset or in the wrong
  // order fails the comparison at byte 24.
  for (size_t i = 0; i < nonce.size(); i++) nonce[i] = static_cast<uint8_t>(i + 1);
  const Bytes map = BuildPCPMapRequest(IP("192.168.1.7"), nonce, 41641, 5000, 7200, {});
  // A MAP request is 60 bytes: opcode 1, lifetime at bytes 4–7, nonce at 24–35, protocol 17 at 36,
  // internal port 41641 then suggested port 5000 (0x1388) at 40–43, and the suggested address at
  // 44–59.
  ASSERT_EQ(map.size(), 60u);
  EXPECT_EQ(map[1], 1);
  EXPECT_EQ(Bytes(map.begin() + 4, map.begin() + 8), (Bytes{0, 0, 0x1c, 0x20}));
  EXPECT_EQ(Bytes(map.begin() + 24, map.begin() + 36), Bytes(nonce.begin(), nonce.end()));
  EXPECT_EQ(map[36], 17);
  EXPECT_EQ(Bytes(map.begin() + 40, map.begin() + 44), (Bytes{0xa2, 0xa9, 0x13, 0x88}));
  EXPECT_EQ(Bytes(map.begin() + 54, map.end()), (Bytes{0xff, 0xff, 0, 0, 0, 0}));
  // A release asks for no port, and names an IPv6 mapping's family by zeros.
  const Bytes rel6 = BuildPCPMapRequest(IP("192.168.1.7"), nonce, 41641, 5000, 0, IP("2001:db8::1"));
  // Although 5000 is passed as the suggested port, bytes 42–43 stay zero when the lifetime is 0,
  // and the address field is 16 zero bytes rather than the mapped form.
  EXPECT_EQ(Bytes(rel6.begin() + 40, rel6.begin() + 44), (Bytes{0xa2, 0xa9, 0, 0}));
  EXPECT_EQ(Bytes(rel6.begin() + 44, rel6.end()), Bytes(16, 0));
}

// Each case states only whether parsing succeeds; the opcode and result code are compared only for
// the cases that succeed.
TEST(PxPCodec, ParsePMP) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    uint8_t op = 0;
    PMPResultCode rc = PMPResultCode::OK;
  };
  const Bytes pub = {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 5};
  const Bytes map = {0, 129, 0, 0, 0, 0, 0, 9, 0xa2, 0xa9, 0x13, 0x88, 0, 0, 0x1c, 0x20};
  // Lengths must match the opcode exactly: 11 bytes, a 12-byte mapping reply and a 13-byte address
  // reply are all rejected, while a non-OK result code still parses.
  const std::vector<Case> cases = {
      {"public address", pub, true, 128},
      {"mapping", map, true, 129},
      {"not authorized", {0, 129, 0, 2, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0}, true, 129, PMPResultCode::NotAuthorized},
      {"truncated", Bytes(pub.begin(), pub.begin() + 11), false},
      {"mapping too short", Bytes(map.begin(), map.begin() + 12), false},
      {"public address too long", [&] { auto b = pub; b.push_back(0); return b; }(), false},
      {"wrong version", [&] { auto b = pub; b[0] = 1; return b; }(), false},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    auto r = ParsePMPResponse(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // Skips the field checks when the result is missing, so a failed case does not also
    // dereference an empty result.
    if (!r || !c.ok) continue;
    EXPECT_EQ(r->OpCode, c.op) << c.name;
    EXPECT_EQ(r->ResultCode, c.rc) << c.name;
  }
  // Reads fields by offset: internal port from bytes 8–9, external port from 10–11, lifetime from
  // 12–15 and epoch from 4–7.
  auto r = ParsePMPResponse(map);
  EXPECT_EQ(r->ExternalPort, 5000);
  EXPECT_EQ(r->InternalPort, 41641);
  EXPECT_EQ(r->MappingValidSeconds, 7200u);
  EXPECT_EQ(r->SecondsSinceEpoch, 9u);
  EXPECT_EQ(ParsePMPResponse(pub)->PublicAddr, IP("203.0.113.5"));
  EXPECT_EQ(ToString(PMPResultCode::OutOfResources), "OutOfResources");
  // A result code with no name prints its number, here 9.
  EXPECT_EQ(ToString(static_cast<PMPResultCode>(9)), "pmpResultCode(9)");
}

Bytes pcpMapAnswer(const PCPNonce& nonce, uint8_t result = 0, uint8_t op = 129) {
  Bytes b(60);
  b[0] = 2, b[1] = op, b[3] = result;
  b[7] = 100;  // lifetime
  b[11] = 7;   // epoch
  std::copy(nonce.begin(), nonce.end(), b.begin() + 24);
  b[42] = 0x13, b[43] = 0x88;
  b[54] = b[55] = 0xff;
  b[56] = 203, b[57] = 0, b[58] = 113, b[59] = 9;
  return b;
}

TEST(PxPCodec, ParsePCPMap) {
  const PCPNonce nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  auto ok = ParsePCPMapResponse(pcpMapAnswer(nonce));
  // The error message is streamed only when the assertion fails, so error() is not read on
  // success.
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->External, AP("203.0.113.9:5000"));
  EXPECT_EQ(ok->Header.Lifetime, 100u);
  EXPECT_EQ(ok->Header.Epoch, 7u);
  struct Case {
    const char* name;
    Bytes in;
    const char* err;
  };
  // A short buffer, the announce opcode and a request opcode without the reply bit all give the
  // same generic message; result 2 has its own text and any other result reports its number.
  const std::vector<Case> cases = {
      {"truncated", [&] { auto b = pcpMapAnswer(nonce); b.pop_back(); return b; }(),
       "Does not appear to be PCP MAP response"},
      {"announce opcode", pcpMapAnswer(nonce, 0, 128), "Does not appear to be PCP MAP response"},
      {"request, not response", pcpMapAnswer(nonce, 0, 1), "Does not appear to be PCP MAP response"},
      {"not authorized", pcpMapAnswer(nonce, 2), "PCP is implemented but not enabled in the router"},
      {"other result", pcpMapAnswer(nonce, 8), "PCP response not ok, code 8"},
  };
  for (const auto& c : cases) {
    auto r = ParsePCPMapResponse(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.err) << c.name;
  }
  // 23 bytes is one short of the 24-byte header length that the announce request above uses, and
  // the generic parser rejects it.
  EXPECT_FALSE(ParsePCPResponse(Bytes(23, 0)));
}

// The exchange that obtains a NAT-PMP or PCP mapping.
TEST(PxPExchange, Answers) {
  // The gateway port is 5351; answers from any other port of the same host are expected to be
  // ignored.
  const auto gw = AP("192.168.1.1:5351");
  // A single fixed time point lets RenewAfter be compared exactly.
  const auto now = Clock::now();
  pxpMapExchange::Params p;
  p.Gateway = gw;
  p.MyIP = IP("192.168.1.7");
  p.LocalPort = 41641;
  p.Nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  using Step = pxpMapExchange::Step;
  const Bytes pmpMap = {0, 129, 0, 0, 0, 0, 0, 9, 0xa2, 0xa9, 0x13, 0x88, 0, 0, 0x1c, 0x20};
  const Bytes pmpPub = {0, 128, 0, 0, 0, 0, 0, 9, 203, 0, 113, 5};

  {  // NAT-PMP: the mapping waits for the public address.
    // Without a known public address the exchange sends two requests, and the mapping answer stays
    // Pending until the address answer arrives.
    pxpMapExchange ex(p, {});
    EXPECT_EQ(ex.Requests().size(), 2u);
    EXPECT_EQ(ex.Receive(gw, pmpMap, now), Step::Pending);
    EXPECT_EQ(ex.Receive(gw, pmpPub, now), Step::Mapped);
    EXPECT_EQ(ex.Result().External, AP("203.0.113.5:5000"));
    EXPECT_EQ(ex.Result().Type, MappingType::PMP);
    // The lifetime of 7200 s in the mapping answer is halved to give a renewal after 3600 s.
    EXPECT_EQ(ex.Result().RenewAfter, now + std::chrono::seconds(3600));
    EXPECT_EQ(ex.Result().Epoch, 9u);
  }
  {  // A known public address completes the mapping at once; others' answers are ignored.
    auto q = p;
    q.KnownPublicIP = IP("203.0.113.5");
    pxpMapExchange ex(q, {});
    EXPECT_EQ(ex.Requests().size(), 1u);
    // A different host and a different port of the gateway are both ignored before the bytes are
    // looked at.
    EXPECT_EQ(ex.Receive(AP("192.168.1.66:5351"), pmpMap, now), Step::Pending);
    EXPECT_EQ(ex.Receive(AP("192.168.1.1:5350"), pmpMap, now), Step::Pending);
    EXPECT_EQ(ex.Receive(gw, Bytes{0, 129, 0}, now), Step::Pending);  // garbage is skipped
    EXPECT_EQ(ex.Receive(gw, pmpMap, now), Step::Mapped);
  }
  {  // A refusal ends it.
    pxpMapExchange ex(p, {});
    // Result code 4 fails the exchange before the opcode or port is examined, and the message uses
    // the code's name.
    EXPECT_EQ(ex.Receive(gw, Bytes{0, 129, 0, 4, 0, 0, 0, 9, 0xa2, 0xa9, 0, 0, 0, 0, 0, 0}, now), Step::Failed);
    EXPECT_EQ(ex.Err().Message(), "PMP response not ok, code OutOfResources");
  }
  {  // PCP: another nonce is someone else's answer.
    auto q = p;
    q.UsePCP = true;
    pxpMapExchange ex(q, {});
    EXPECT_EQ(ex.Requests().size(), 1u);
    // A nonce of {9,9,9} padded with zeros does not match, so this answer belongs to another
    // request and is skipped.
    EXPECT_EQ(ex.Receive(gw, pcpMapAnswer({9, 9, 9}), now), Step::Pending);
    // Thirty bytes of value 2 pass the version check but are shorter than the 36 bytes needed to
    // hold the nonce, so they are skipped instead of failing.
    EXPECT_EQ(ex.Receive(gw, Bytes(30, 2), now), Step::Pending);
    EXPECT_EQ(ex.Receive(gw, pcpMapAnswer(q.Nonce), now), Step::Mapped);
    EXPECT_EQ(ex.Result().External, AP("203.0.113.9:5000"));
    EXPECT_EQ(ex.Result().Nonce, q.Nonce);
    pxpMapExchange refused(q, {});
    // With a matching nonce, a refusal fails the exchange, unlike a mismatched nonce.
    EXPECT_EQ(refused.Receive(gw, pcpMapAnswer(q.Nonce, 2), now), Step::Failed);
    pxpMapExchange badVersion(q, {});
    // Version 7 belongs to neither protocol, so the exchange fails.
    EXPECT_EQ(badVersion.Receive(gw, Bytes{7, 0, 0, 0}, now), Step::Failed);
  }
}

TEST(SSDP, SearchAndAnswers) {
  const auto s = BuildSSDPSearch(kSTAll);
  // The search asks gateways to answer within MX 2 seconds, and the client's SSDP listening window
  // is sized for this.
  EXPECT_EQ(std::string(s.begin(), s.end()),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ssdp:all\r\nMAN: \"ssdp:discover\"\r\nMX: "
            "2\r\n\r\n");
  auto bytes = [](std::string_view t) { return Bytes(t.begin(), t.end()); };
  // The location header is written in lower case and still parses, so header names are matched
  // regardless of case.
  auto ok = ParseSSDPResponse(bytes(
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nlocation: http://192.168.1.1:5000/rootDesc.xml\r\n"
      "SERVER: Debian/12 UPnP/1.1 MiniUPnPd/2.3.1\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
      "USN: uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n"));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Location, "http://192.168.1.1:5000/rootDesc.xml");
  EXPECT_EQ(ok->Server, "Debian/12 UPnP/1.1 MiniUPnPd/2.3.1");
  EXPECT_EQ(ok->USN, "uuid:1::urn:schemas-upnp-org:device:InternetGatewayDevice:1");
  // Rejected: a non-200 status, no Location, no closing blank line, a NOTIFY rather than a
  // response, a header without a colon, and empty input.
  for (const char* bad : {"HTTP/1.1 404 Not Found\r\nLocation: http://x/\r\n\r\n", "HTTP/1.1 200 OK\r\nST: x\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nLocation: http://x/\r\n", "NOTIFY * HTTP/1.1\r\nLocation: y\r\n\r\n",
                          "HTTP/1.1 200 OK\r\nno colon\r\n\r\n", ""}) {
    EXPECT_FALSE(ParseSSDPResponse(bytes(bad))) << bad;
  }

  const auto metas = NormalizeUPnPMetas({{"http://b/", "s", "u1"}, {"http://a/", "s", "u2"}, {"http://a/", "s", "u1"}});
  ASSERT_EQ(metas.size(), 2u);
  EXPECT_EQ(metas[0].USN, "u2");
  EXPECT_EQ(metas[1].Location, "http://b/");
}

TEST(SSDP, Locations) {
  // Only http with a literal IPv4 host and an explicit port is accepted; the query string is kept
  // in URL().
  auto loc = ParseUPnPLocation("http://192.168.1.1:5000/rootDesc.xml?x=1");
  ASSERT_TRUE(loc);
  EXPECT_EQ(loc->Host, AP("192.168.1.1:5000"));
  EXPECT_EQ(loc->URL(), "http://192.168.1.1:5000/rootDesc.xml?x=1");
  // Rejected: a host name, a missing port, https, an IPv6 literal, non-URLs and empty text.
  for (const char* bad : {"http://router.lan:5000/", "http://192.168.1.1/", "https://192.168.1.1:5000/",
                          "http://[fe80::1]:5000/", "not a url", ""}) {
    EXPECT_FALSE(ParseUPnPLocation(bad)) << bad;
  }
}

// The WAN services sit two device levels down: one of the legacy type, a version 1 with the
// relative control URL "ctl/IPConn" and an empty eventSubURL, and a version 2 whose control URL
// names another host.
constexpr const char* kDesc = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major></specVersion>
<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Router</friendlyName><manufacturer>Maker</manufacturer>
<serviceList><service><serviceType>urn:schemas-upnp-org:service:Layer3Forwarding:1</serviceType>
<controlURL>/ctl/L3F</controlURL></service></serviceList>
<deviceList><device><friendlyName>WAN Device</friendlyName><deviceList><device>
<serviceList>
<service><serviceType>urn:dslforum-org:service:WANIPConnection:1</serviceType><controlURL>/ctl/legacy</controlURL></service>
<service>
  <serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
  <controlURL>ctl/IPConn</controlURL><eventSubURL/>
</service>
<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:2</serviceType>
<controlURL>http://192.168.1.66:80/evil</controlURL></service>
</serviceList></device></deviceList></device></deviceList></device></root>)";

TEST(DeviceDescription, Services) {
  const auto loc = *ParseUPnPLocation("http://192.168.1.1:5000/rootDesc.xml");
  auto dev = ParseDeviceDescription(kDesc, loc);
  ASSERT_TRUE(dev) << dev.error().Message();
  EXPECT_EQ(dev->FriendlyName, "Router");
  EXPECT_EQ(dev->Manufacturer, "Maker");
  // Services are collected at every nesting level, including the Layer3Forwarding one at the root.
  ASSERT_EQ(dev->Services.size(), 4u);
  int legacy = 0;
  // Three of the four are WAN connection services, and legacy counts the one of the legacy type.
  const auto wan = WANServices(*dev, &legacy);
  ASSERT_EQ(wan.size(), 3u);
  EXPECT_EQ(legacy, 1);
  // Best first; control URLs are absolute, a foreign one kept as written
  // for the caller to refuse.
  EXPECT_EQ(wan[0].ControlURL, "http://192.168.1.66:80/evil");
  // A relative control URL is resolved against the description's host and port.
  EXPECT_EQ(wan[1].ControlURL, "http://192.168.1.1:5000/ctl/IPConn");
  EXPECT_EQ(wan[2].ServiceType, kLegacyWANIPConn1);

  EXPECT_FALSE(ParseDeviceDescription("<html>hello</html>", loc));
  EXPECT_FALSE(ParseDeviceDescription("<root><device", loc));
  // A description with very many services keeps a bounded number.
  std::string many = "<root>";
  // Ten thousand services are parsed without error, but at most 64 are kept.
  for (int i = 0; i < 10000; i++) many += "<service><serviceType>t</serviceType><controlURL>/c</controlURL></service>";
  many += "</root>";
  auto big = ParseDeviceDescription(many, loc);
  ASSERT_TRUE(big);
  EXPECT_LE(big->Services.size(), 64u);
}

TEST(UPnPAdd, PortAndLeaseFallback) {
  // A fixed seed makes the random ports repeatable.
  std::mt19937 rng(1);
  // A previous port of 1024 or more is asked for again.
  EXPECT_EQ(UPnPSuggestedPort(41641, rng), 41641);
  // Port 0 and privileged ports are replaced by a random port of 1024 or more.
  for (uint16_t prev : {0, 80, 1023}) {
    for (int i = 0; i < 100; i++) EXPECT_GE(UPnPSuggestedPort(prev, rng), 1024) << prev;
  }
  struct Case {
    std::vector<int> answers;  // the gateway's answers, in order
    std::vector<uint32_t> leases;
    int rc, retriedFor;
  };
  // Each case lists the gateway's answers in order and the leases asked for: 725 makes a retry
  // with lease 0 that succeeds; 402 also retries but the retry's 501 is the result; 718 and -3 end
  // the attempt without a retry.
  for (const Case& c : {Case{{0}, {7200}, 0, 0}, Case{{725, 0}, {7200, 0}, 0, 725}, Case{{402, 501}, {7200, 0}, 501, 402},
                        Case{{718}, {7200}, 718, 0}, Case{{-3}, {7200}, -3, 0}}) {
    std::vector<uint32_t> leases;
    size_t i = 0;
    auto r = AddWithLeaseFallback([&](uint32_t lease) {
      leases.push_back(lease);
      // The callback reads the next answer, so each case lists exactly as many answers as calls
      // are expected.
      return c.answers[i++];
    });
    EXPECT_EQ(leases, c.leases) << c.answers[0];
    EXPECT_EQ(r.rc, c.rc) << c.answers[0];
    EXPECT_EQ(r.retriedFor, c.retriedFor) << c.answers[0];
  }
}

}  // namespace
}  // namespace portmapper
