/*
 * Tests the peer API in layers. First come the pure helpers: port candidates, announced services,
 * the service-address page and DNS answer rendering. Then PeerAPIHandler is tested against a Mesh
 * fixture, and finally ServeHTTPConn over in-memory pipes. Mesh builds a PeerAPIServer whose
 * callbacks read the fixture's own fields, so a test changes the netmap, granted capabilities or
 * DNS answer by assigning to them between requests. DNS tests build wire-format answers by hand
 * with Answer and Record, which lets them feed both well-formed and broken messages.
 */
#include "ipn/ipnlocal/peerapi.h"

#include <set>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "ipn/ipnlocal/peerapi_dns.h"
#include "ipn/ipnlocal/peerapi_http.h"
#include "net/memnet/memnet.h"
#include "testing/co_assert.h"
#include "testing/loop.h"
#include "testing/stream.h"
#include "types/netmap/capability.h"
#include "util/http2/http2.h"

namespace ipnlocal {
namespace {

using namespace std::chrono_literals;
using util::netip::Addr;
using util::netip::AddrPort;
using util::netip::Prefix;

Addr IP(std::string_view s) { return *Addr::Parse(s); }

TEST(PeerAPIPort, CRCOfTheLastThreeBytes) {
  // CRC-32 of the bytes 101, 102, 103 (then 102, 102, 103 on the second try),
  // low 16 bits with the top bit set.
  EXPECT_EQ(PeerAPIPortCandidate(IP("100.101.102.103"), 0), 59395);
  EXPECT_EQ(PeerAPIPortCandidate(IP("100.101.102.103"), 1), 54874);
  EXPECT_EQ(PeerAPIPortCandidate(IP("fd7a:115c:a1e0::7"), 0), 52401);
  // Byte 13 wraps around.
  EXPECT_EQ(PeerAPIPortCandidate(IP("100.255.102.103"), 2), PeerAPIPortCandidate(IP("100.1.102.103"), 0));
}

// WithPeerAPIServices keeps the other Hostinfo fields but replaces the old Services list. The
// tcp/22 entry is gone, and the expected list is the two listeners followed by the DNS proxy entry
// with port 1. AnnouncedPeerAPIPorts then reads the ports back from those entries.
TEST(PeerAPIServices, ListenersThenTheDNSProxy) {
  lantcfg::Hostinfo hi;
  hi.Hostname = "kept";
  hi.Services = {{"tcp", 22, "old"}};
  hi = WithPeerAPIServices(hi, {{IP("100.64.0.1"), 40000}, {IP("fd7a:115c:a1e0::1"), 40000}});
  EXPECT_EQ(hi.Hostname, "kept");
  const std::vector<lantcfg::Service> want{{"peerapi4", 40000, ""}, {"peerapi6", 40000, ""}, {"peerapi-dns-proxy", 1, ""}};
  EXPECT_EQ(hi.Services, want);
  const auto ports = AnnouncedPeerAPIPorts(hi);
  EXPECT_EQ(ports.v4, 40000);
  EXPECT_EQ(ports.v6, 40000);
}

// These hosts are accepted: no Host at all, a bare service address, and an IPv6 one with or
// without brackets. A host with a port or a foreign name gets 400, and POST gets 405. A null
// netmap and an empty one produce different texts. Every answer, errors included, must carry the
// frame and content-security headers.
TEST(ServiceAddressPage, MethodsHostsAndBodies) {
  netmap::NetworkMap nm;
  nm.SelfNode.Addresses = {*Prefix::Parse("100.64.0.1/32"), *Prefix::Parse("fd7a:115c:a1e0::1/128")};
  netmap::NetworkMap empty;
  struct Case {
    std::string method, host;
    const netmap::NetworkMap* nm;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "", &nm, 200,
       "<h1>Lanternix</h1>\n<p>Local addresses:</p><ul>\n<li>100.64.0.1</li>\n<li>fd7a:115c:a1e0::1</li>\n</ul>\n"},
      {"HEAD", "100.100.100.100", &empty, 200, "<h1>Lanternix</h1>\nNo local addresses.\n"},
      {"GET", "[fd7a:115c:a1e0::53]", nullptr, 200, "<h1>Lanternix</h1>\nNo netmap.\n"},
      {"GET", "fd7a:115c:a1e0::53", nullptr, 200, "<h1>Lanternix</h1>\nNo netmap.\n"},
      {"POST", "", &nm, 405, "method not allowed\n"},
      {"GET", "100.100.100.100:80", &nm, 400, "bad request\n"},
      {"GET", "evil.example", &nm, 400, "bad request\n"},
  };
  for (const auto& c : cases) {
    HTTPRequest req{c.method, "/", {}, ""};
    if (!c.host.empty()) req.headers.emplace_back("Host", c.host);
    HTTPResponse res = ServiceAddressPage(req, c.nm);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.host;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.host;
    ASSERT_TRUE(res.Header("X-Frame-Options"));
    EXPECT_EQ(*res.Header("X-Frame-Options"), "DENY");
    ASSERT_TRUE(res.Header("Content-Security-Policy"));
    EXPECT_EQ(*res.Header("Content-Security-Policy"), "default-src 'self';");
  }
}

// A small mesh: this node (user 1) at 100.64.0.1, a node of the same user,
// one of another user and one that sees this node under a masquerade
// address.
struct Mesh {
  // Peers[2] is replaced by a modified copy rather than changed in place, since the map holds
  // shared nodes.
  Mesh() {
    auto map = std::make_shared<netmap::NetworkMap>();
    map->SelfNode.User = 1;
    map->SelfNode.Addresses = {*Prefix::Parse("100.64.0.1/32"), *Prefix::Parse("fd7a:115c:a1e0::1/128")};
    map->UserProfiles[1] = {1, "alice@example.com", "Alice", "", {}};
    map->UserProfiles[2] = {2, "bob@example.com", "<b>Bob</b>", "", {}};
    map->Peers = {Node(2, 1, "100.64.0.2", "mine"), Node(3, 2, "100.64.0.3", "bobs<i>"), Node(4, 2, "100.64.0.4", "m")};
    auto masq = std::make_shared<lantcfg::Node>(*map->Peers[2]);
    masq->SelfNodeV4MasqAddrForThisPeer = IP("100.99.0.1");
    map->Peers[2] = masq;
    nm = map;

    auto s = std::make_shared<PeerAPIServer>();
    s->logf = util::Logf([this](std::string_view l) { logged.emplace_back(l); });
    s->netmap = [this] { return nm; };
    s->who_is = [this](Addr a) -> netmap::NodeView {
      for (const auto& p : nm->Peers)
        if (p->Addresses[0].addr() == a) return p;
      return nullptr;
    };
    // Capabilities come from granted entries of the form "<src> <cap>", and only for traffic to
    // 100.64.0.1.
    s->peer_has_cap = [this](Addr src, Addr dst, std::string_view cap) {
      return dst == IP("100.64.0.1") && granted.contains(src.String() + " " + std::string(cap));
    };
    s->hostinfo = [] {
      lantcfg::Hostinfo hi;
      hi.Hostname = "selfhost";
      return hi;
    };
    s->debug_view = [](std::string_view path) { return "view of " + std::string(path); };
    // Every query is recorded and then passed to answer, so a test that reaches the resolver must
    // set answer first.
    s->dns = [this](std::vector<uint8_t> q, std::string network, AddrPort from)
        -> asio::awaitable<util::Result<std::vector<uint8_t>>> {
      queries.push_back({q, network, from});
      co_return co_await answer(q);
    };
    ps = s;
  }

  static netmap::NodeView Node(lantcfg::NodeID id, lantcfg::UserID user, std::string_view ip, std::string name) {
    auto n = std::make_shared<lantcfg::Node>();
    n->ID = id;
    n->User = user;
    n->Addresses = {*Prefix::Parse(std::string(ip) + "/32")};
    n->ComputedName = std::move(name);
    return n;
  }

  // Swaps in a copy with the capability added, because the map is shared as const.
  void SetSelfCap(std::string_view cap) {
    auto map = std::make_shared<netmap::NetworkMap>(*nm);
    map->AllCaps.insert(netmap::Capability(cap));
    nm = map;
  }

  // Every handler here comes from port 41000, which is why logs and captured queries show that
  // port.
  PeerAPIHandler From(std::string_view ip) {
    auto h = NewPeerAPIHandler(ps, AddrPort(IP(ip), 41000));
    EXPECT_TRUE(h) << ip;
    return *h;
  }

  HTTPResponse Do(std::string_view from_ip, HTTPRequest req) {
    PeerAPIHandler h = From(from_ip);
    HTTPResponse out;
    // RunLoop drives the io_context until the request's coroutine finishes, so out is filled in on
    // return.
    brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
      out = co_await h.ServeHTTP(util::Context::Background(io.get_executor()), req);
    });
    return out;
  }

  // Host "peer" is a name the handler accepts, so plain GETs pass host validation.
  static HTTPRequest Get(std::string target, std::vector<std::pair<std::string, std::string>> extra = {}) {
    HTTPRequest r{"GET", std::move(target), {{"Host", "peer"}}, ""};
    for (auto& h : extra) r.headers.push_back(std::move(h));
    return r;
  }

  struct Query {
    std::vector<uint8_t> msg;
    std::string network;
    AddrPort from;
  };
  asio::io_context io;
  std::shared_ptr<const netmap::NetworkMap> nm;
  std::shared_ptr<PeerAPIServer> ps;
  std::set<std::string> granted;
  std::vector<std::string> logged;
  std::vector<Query> queries;
  std::function<asio::awaitable<util::Result<std::vector<uint8_t>>>(const std::vector<uint8_t>&)> answer;
};

// An address outside the map is refused and logged with its port. A node of the same user counts
// as self and carries the owner's profile, while another user's node does not. Without a netmap,
// no handler is made at all.
TEST(PeerAPIHandler, OnlyNodesOfTheMapAreServed) {
  Mesh m;
  EXPECT_FALSE(NewPeerAPIHandler(m.ps, AddrPort(IP("192.0.2.7"), 5000)));
  EXPECT_EQ(m.logged.back(), "peerapi: unknown peer 192.0.2.7:5000");
  auto own = m.From("100.64.0.2");
  EXPECT_TRUE(own.isSelf);
  EXPECT_EQ(own.peerUser.DisplayName, "Alice");
  EXPECT_FALSE(m.From("100.64.0.3").isSelf);
  m.nm = nullptr;
  EXPECT_FALSE(NewPeerAPIHandler(m.ps, AddrPort(IP("100.64.0.2"), 5000)));
  EXPECT_EQ(m.logged.back(), "peerapi: no netmap");
}

TEST(PeerAPIHandler, RequestValidation) {
  Mesh m;
  struct Case {
    std::string from;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"100.64.0.2", {{"Host", "peer"}}, 200},
      {"100.64.0.2", {{"Host", "100.64.0.1:40000"}}, 200},
      {"100.64.0.2", {{"Host", "[fd7a:115c:a1e0::1]:40000"}}, 200},
      // A request a browser page could have made, even from the owner.
      {"100.64.0.2", {{"Host", "peer"}, {"Origin", "http://100.64.0.1:40000"}}, 403},
      {"100.64.0.2", {{"Host", "peer"}, {"Referer", "http://x/"}}, 403},
      // A name that could be rebound to this node's address.
      {"100.64.0.2", {{"Host", "attacker.example:40000"}}, 403},
      {"100.64.0.2", {{"Host", "100.64.0.9:40000"}}, 403},
      {"100.64.0.2", {}, 403},
      // A peer that sees this node under a masquerade address must use it.
      {"100.64.0.4", {{"Host", "100.99.0.1:40000"}}, 200},
      {"100.64.0.4", {{"Host", "100.64.0.1:40000"}}, 403},
  };
  for (const auto& c : cases) {
    HTTPRequest req{"GET", "/", c.headers, ""};
    HTTPResponse res = m.Do(c.from, req);
    EXPECT_EQ(res.status, c.status) << c.from << " " << (c.headers.empty() ? "" : c.headers.back().second);
    if (c.status == 403) {
      EXPECT_EQ(res.body, "invalid peerapi request\n");
    }
  }
  // Each refusal is also logged with its reason, here the Origin case.
  EXPECT_NE(std::find(m.logged.begin(), m.logged.end(),
                      "peerapi: invalid request from 100.64.0.2:41000: unexpected Origin"),
            m.logged.end());
}

// The greeting names the visitor by display name and IP, and only the owner's node sees the
// ownership line.
TEST(PeerAPIHandler, GreetingAndRouting) {
  Mesh m;
  HTTPResponse own = m.Do("100.64.0.2", Mesh::Get("/"));
  EXPECT_EQ(own.status, 200);
  EXPECT_NE(own.body.find("<h1>Hello, Alice (100.64.0.2)</h1>"), std::string::npos) << own.body;
  EXPECT_NE(own.body.find("This is my Lanternix device. Your device is mine."), std::string::npos);
  EXPECT_NE(own.body.find("You are the owner of this node."), std::string::npos);
  // Another user's names are escaped, and it does not own this node.
  HTTPResponse other = m.Do("100.64.0.3", Mesh::Get("/"));
  EXPECT_NE(other.body.find("Hello, &lt;b&gt;Bob&lt;/b&gt; (100.64.0.3)"), std::string::npos) << other.body;
  EXPECT_NE(other.body.find("Your device is bobs&lt;i&gt;."), std::string::npos);
  EXPECT_EQ(other.body.find("owner"), std::string::npos);
  EXPECT_EQ(other.Header("Content-Security-Policy"), nullptr);  // not a browser

  HTTPResponse missing = m.Do("100.64.0.2", Mesh::Get("/v0/nothing"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "unsupported peerapi path\n");

  // Browsers get headers that keep the pages out of frames and scripts.
  for (auto header : std::vector<std::pair<std::string, std::string>>{{"User-Agent", "Mozilla/5.0"},
                                                                      {"User-Agent", "a b c d"},
                                                                      {"Accept-Language", "en"},
                                                                      {"Accept-Encoding", "gzip, deflate;q=0.5"}}) {
    // Each of these headers alone makes the request get the protective headers. A curl User-Agent
    // alone does not.
    HTTPResponse res = m.Do("100.64.0.2", Mesh::Get("/", {header}));
    ASSERT_TRUE(res.Header("Content-Security-Policy")) << header.first << ": " << header.second;
    EXPECT_EQ(*res.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(*res.Header("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(m.Do("100.64.0.2", Mesh::Get("/", {{"User-Agent", "curl/8.0"}})).Header("Content-Security-Policy"),
            nullptr);
}

// Debug access needs two things: the node's own debug capability in the netmap, and a caller that
// is either the owner's node or holds debug-peer toward this node.
TEST(PeerAPIHandler, DebugAccess) {
  Mesh m;
  const auto denied = [&](std::string_view from, std::string path) {
    HTTPResponse res = m.Do(from, Mesh::Get(path));
    return res.status == 403 && res.body == "denied; no debug access\n";
  };
  // Without the node's own debug capability nobody gets in, not even the owner.
  m.granted.insert("100.64.0.3 " + netmap::Capability("debug-peer"));
  EXPECT_TRUE(denied("100.64.0.2", "/v0/env"));
  EXPECT_TRUE(denied("100.64.0.3", "/v0/env"));

  m.SetSelfCap("debug");
  EXPECT_TRUE(denied("100.64.0.4", "/v0/metrics"));  // another user without debug-peer
  // /v0/env answers JSON with the user id (the test expects -1), the Hostinfo from the hostinfo
  // callback and a non-empty argument list.
  HTTPResponse env = m.Do("100.64.0.3", Mesh::Get("/v0/env"));
  ASSERT_EQ(env.status, 200) << env.body;
  auto json = util::json::Parse(env.body);
  ASSERT_TRUE(json) << env.body;
  EXPECT_EQ(json->at("Uid").as_int64(), -1);
  EXPECT_EQ(json->at("Hostinfo").at("Hostname").as_string(), "selfhost");
  EXPECT_FALSE(json->at("Args").as_array().empty());
  // Other debug paths go through the debug_view callback, whose stub echoes the path.
  EXPECT_EQ(m.Do("100.64.0.2", Mesh::Get("/v0/magicsock")).body, "view of /v0/magicsock");

  // A peer limited to the unsigned peer API never debugs.
  auto map = std::make_shared<netmap::NetworkMap>(*m.nm);
  auto limited = std::make_shared<lantcfg::Node>(*map->Peers[0]);
  limited->UnsignedPeerAPIOnly = true;
  map->Peers[0] = limited;
  m.nm = map;
  // Marking the owner's node UnsignedPeerAPIOnly removes its debug access even though the
  // capability is still set.
  EXPECT_TRUE(denied("100.64.0.2", "/v0/env"));
}

// Registering one path once as an exact handler and once as a prefix handler still counts as a
// duplicate, and the process aborts with the path in the message.
TEST(PeerAPIHandlerDeathTest, RegisteringAPathTwiceAborts) {
  PeerAPIHandlerFunc fn = [](const PeerAPIHandler&, util::Context, const HTTPRequest&)
      -> asio::awaitable<HTTPResponse> { co_return HTTPResponse{}; };
  EXPECT_DEATH(
      {
        RegisterPeerAPIHandler("/v0/test-twice", fn);
        RegisterPeerAPIPrefixHandler("/v0/test-twice", fn);
      },
      "duplicate PeerAPI handler \"/v0/test-twice\"");
}

// An answer to a query: its ID and question, then the given records.
std::vector<uint8_t> Answer(const std::vector<uint8_t>& q, uint8_t rcode, std::vector<std::vector<uint8_t>> records) {
  // Copies the query, sets the response flag in the DNS flags byte and writes rcode as the whole
  // fourth byte. It then sets only the low byte of the answer count, so at most 255 records fit.
  std::vector<uint8_t> out = q;
  out[2] |= 0x80;
  out[3] = rcode;
  out[7] = static_cast<uint8_t>(records.size());
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}
// A record named by a pointer to the question's name (offset 12).
std::vector<uint8_t> Record(uint16_t type, std::vector<uint8_t> data) {
  // After the name pointer come the type, class 1, a TTL of 60 and a data length held in one byte,
  // so data over 255 bytes does not fit.
  std::vector<uint8_t> r{0xC0, 12, uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 60, 0, uint8_t(data.size())};
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// In the q/t form the handler builds the query itself. Here t=aaaa becomes question type 28, and
// the query reaches the resolver as TCP from the caller's address and port.
TEST(PeerAPIDNS, ReadableQueryForm) {
  Mesh m;
  m.answer = [](const std::vector<uint8_t>& q) -> asio::awaitable<util::Result<std::vector<uint8_t>>> {
    co_return Answer(q, 0, {Record(1, {192, 0, 2, 1}), Record(28, std::vector<uint8_t>(15, 0)),
                            Record(16, {3, 'a', 'b', 'c'})});
  };
  HTTPResponse res = m.Do("100.64.0.2", Mesh::Get("/dns-query?q=example.com&t=aaaa"));
  ASSERT_EQ(res.status, 200) << res.body;
  // The malformed AAAA record (15 bytes) is shown as hex rather than trusted.
  EXPECT_EQ(res.body,
            R"([{"Data":"192.0.2.1","Name":"example.com.","TTL":60,"Type":"A"},)"
            R"({"Data":"000000000000000000000000000000","Name":"example.com.","TTL":60,"Type":"AAAA"},)"
            R"({"Data":"abc","Name":"example.com.","TTL":60,"Type":"TXT"}])"
            "\n");
  ASSERT_EQ(m.queries.size(), 1u);
  EXPECT_EQ(m.queries[0].network, "tcp");
  EXPECT_EQ(m.queries[0].from, AddrPort(IP("100.64.0.2"), 41000));
  // This is the question section after the 12-byte header: length-prefixed labels, the root byte,
  // type 28 and class 1.
  const std::vector<uint8_t> want_question{7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 28, 0, 1};
  EXPECT_EQ(std::vector<uint8_t>(m.queries[0].msg.begin() + 12, m.queries[0].msg.end()), want_question);

  // Rcode 3 comes back by name inside a JSON error.
  m.answer = [](const std::vector<uint8_t>& q) -> asio::awaitable<util::Result<std::vector<uint8_t>>> {
    co_return Answer(q, 3, {});
  };
  EXPECT_EQ(m.Do("100.64.0.2", Mesh::Get("/dns-query?q=nowhere.example")).body, "{\"Error\":\"DNS RCode = NXDomain\"}\n");

  // These names are refused before any query is sent: an empty label, a space, and a 64-byte
  // label, one over the 63 bytes DNS allows per label.
  for (const std::string& bad : std::vector<std::string>{"/dns-query?q=a..b", "/dns-query?q=sp%20ace", "/dns-query?q=" + std::string(64, 'x')}) {
    HTTPResponse r = m.Do("100.64.0.2", Mesh::Get(bad));
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, "invalid name in ‘q’ parameter\n") << bad;
  }
}

// Raw DNS messages pass through unchanged in both directions, whether sent by POST as the body or
// by GET in the dns parameter.
TEST(PeerAPIDNS, WireFormsAccessAndErrors) {
  Mesh m;
  const std::vector<uint8_t> query = *BuildDNSQuery("example.com", 1, 0x1234);
  m.answer = [](const std::vector<uint8_t>& q) -> asio::awaitable<util::Result<std::vector<uint8_t>>> {
    co_return Answer(q, 0, {Record(1, {192, 0, 2, 1})});
  };
  HTTPRequest post{"POST", "/dns-query", {{"Host", "peer"}, {"Content-Type", "application/dns-message"}},
                   std::string(query.begin(), query.end())};
  HTTPResponse res = m.Do("100.64.0.2", post);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(*res.Header("Content-Type"), "application/dns-message");
  EXPECT_EQ(*res.Header("Content-Length"), std::to_string(res.body.size()));
  const auto want = Answer(query, 0, {Record(1, {192, 0, 2, 1})});
  EXPECT_EQ(res.body, std::string(want.begin(), want.end()));

  // GET with the query in unpadded base64url.
  const std::string b64 = util::json::Base64Encode(query);
  std::string url_form;
  // Converts to unpadded base64url: drop the '=' padding and map '+' to '-' and '/' to '_'.
  for (char c : b64) {
    if (c == '=') continue;
    url_form += c == '+' ? '-' : c == '/' ? '_' : c;
  }
  res = m.Do("100.64.0.2", Mesh::Get("/dns-query?dns=" + url_form));
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, std::string(want.begin(), want.end()));

  // Another user's node may not use this node's resolver.
  res = m.Do("100.64.0.3", Mesh::Get("/dns-query?q=example.com"));
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "DNS access denied\n");

  // A resolver error becomes a 500 with a fixed text, while the error's detail goes only to the
  // log.
  m.answer = [](const std::vector<uint8_t>&) -> asio::awaitable<util::Result<std::vector<uint8_t>>> {
    co_return util::Error::New("upstream down");
  };
  res = m.Do("100.64.0.2", Mesh::Get("/dns-query?q=example.com"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "DNS forwarding error\n");
  EXPECT_EQ(m.logged.back(), "peerapi: handleDNS fwd error: upstream down");

  // With no resolver set at all, the answer is 501.
  m.ps->dns = nullptr;
  res = m.Do("100.64.0.2", Mesh::Get("/dns-query?q=example.com"));
  EXPECT_EQ(res.status, 501);
  EXPECT_EQ(res.body, "DNS not wired up\n");
}

// The resolver sleeps far past the handler's deadline, so the handler gives up and reports the
// context's error as a 500 instead of waiting.
TEST(PeerAPIDNS, ResolverGetsFiveSeconds) {
  Mesh m;
  m.answer = [](const std::vector<uint8_t>&) -> asio::awaitable<util::Result<std::vector<uint8_t>>> {
    co_await brimtest::Sleep(60s);
    co_return util::Error::New("too late");
  };
  HTTPResponse res = m.Do("100.64.0.2", Mesh::Get("/dns-query?q=example.com"));
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "context deadline exceeded\n");
}

TEST(PeerAPIDNS, MalformedAnswersAreReportedNotTrusted) {
  // Each hand-made record is a name pointer followed by type 1, class 1, TTL 1 and zero data
  // length. Because Answer appends records right after the query, a pointer to offset q.size()
  // points at its own name, and 0xFF lies past the end of this short message.
  const std::vector<uint8_t> q = *BuildDNSQuery("a.example", 1);
  // A name pointer to itself, one past the end, and a record cut short.
  std::vector<uint8_t> loop = Answer(q, 0, {{0xC0, uint8_t(q.size()), 0, 1, 0, 1, 0, 0, 0, 1, 0, 0}});
  std::vector<uint8_t> past = Answer(q, 0, {{0xC0, 0xFF, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0}});
  std::vector<uint8_t> cut = Answer(q, 0, {Record(1, {1, 2, 3, 4})});
  // Dropping two bytes leaves the record's data shorter than its length field says.
  cut.resize(cut.size() - 2);
  for (const auto& msg : {loop, past, cut}) EXPECT_EQ(DNSAnswerJSON(msg), "{\"Error\":\"malformed DNS message\"}\n");
  // Five bytes cannot hold the 12-byte header, and that case has its own message.
  EXPECT_EQ(DNSAnswerJSON(std::vector<uint8_t>(5, 0)), "{\"Error\":\"DNS message too short\"}\n");
}

// ---- serving a connection ----

asio::awaitable<HTTPResponse> Echo(util::Context, HTTPRequest req) {
  // Puts method, target, Host and body into one line, so tests can read back exactly what the
  // server passed to the handler.
  HTTPResponse r;
  r.Set("X-Method", req.method);
  r.body = req.method + " " + req.target + " host=" + req.HeaderOr("Host") + " body=" + req.body;
  co_return r;
}

// Both requests go out in one write and are answered in order on one connection. Connection: close
// on the second ends the connection, so ReadAll returns.
TEST(ServeHTTPConn, HTTP1KeepAliveHeadAndSingleExchange) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    util::Context ctx = util::Context::Background(io.get_executor());
    auto [client, server] = memnet::Pipe(io.get_executor());
    asio::co_spawn(io, ServeHTTPConn(ctx, std::move(server), Echo, {.AllowHTTP2 = true}), asio::detached);
    co_await brimtest::WriteAll(*client,
                                "POST /a HTTP/1.1\r\nHost: peer\r\nContent-Length: 2\r\n\r\nhi"
                                "HEAD /b HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n");
    // The HEAD length checked below is 23 because "HEAD /b host=peer body=" is what Echo returns.
    std::string got = co_await brimtest::ReadAll(*client);
    // 25 is the length of "POST /a host=peer body=hi".
    EXPECT_NE(got.find("Content-Length: 25\r\n\r\nPOST /a host=peer body=hi"), std::string::npos) << got;
    // HEAD: the length a GET would get, no body.
    EXPECT_TRUE(got.ends_with("Content-Length: 23\r\n\r\n")) << got;

    // With SingleExchange, only the first of two pipelined requests is answered.
    auto [c2, s2] = memnet::Pipe(io.get_executor());
    asio::co_spawn(io, ServeHTTPConn(ctx, std::move(s2), Echo, {.SingleExchange = true}), asio::detached);
    co_await brimtest::WriteAll(*c2, "GET /x HTTP/1.1\r\nHost: h\r\n\r\nGET /y HTTP/1.1\r\nHost: h\r\n\r\n");
    got = co_await brimtest::ReadAll(*c2);
    EXPECT_NE(got.find("GET /x"), std::string::npos);
    EXPECT_EQ(got.find("GET /y"), std::string::npos) << got;
  });
}

// A peer that sends half a request, or nothing, is cut off when its time is
// up; a whole request in time is answered.
TEST(ServeHTTPConn, SlowAndSilentClientsAreCutOff) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    util::Context ctx = util::Context::Background(io.get_executor());
    const ServeHTTPOptions opts{.AllowHTTP2 = true, .ReadTimeout = std::chrono::milliseconds(200)};
    // None of the three cases gets an answer. With no bytes, the preface peek times out and then
    // the HTTP/1.1 read gets its own timeout. "G" fails the preface check at once and leaves
    // HTTP/1.1 to time out. The last sends headers never ended by a blank line.
    for (const std::string sent : {"", "G", "GET /slow HTTP/1.1\r\nHost: peer\r\n"}) {
      auto [client, server] = memnet::Pipe(io.get_executor());
      asio::co_spawn(io, ServeHTTPConn(ctx, std::move(server), Echo, opts), asio::detached);
      const auto start = std::chrono::steady_clock::now();
      if (!sent.empty()) co_await brimtest::WriteAll(*client, sent);
      std::string got = co_await brimtest::ReadAll(*client);
      EXPECT_EQ(got, "") << "after " << sent.size() << " bytes";
      // The bound sits below the 200 ms timeout, so it only checks that the server did not give up
      // early.
      EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150)) << sent.size();
    }
  });
}

// The client opens with the HTTP/2 preface, so the server takes the HTTP/2 path. The authority
// reaches the handler as Host, and response header names come back lower-cased.
TEST(ServeHTTPConn, HTTP2WithPriorKnowledge) {
  brimtest::RunLoop([](asio::io_context& io) -> asio::awaitable<void> {
    util::Context ctx = util::Context::Background(io.get_executor()).WithCancel();
    auto [client, server] = memnet::Pipe(io.get_executor());
    asio::co_spawn(io, ServeHTTPConn(ctx, std::move(server), Echo, {.AllowHTTP2 = true}), asio::detached);
    auto h2 = http2::ClientConn::Start(std::move(client));
    http2::Request req;
    req.method = "POST";
    req.scheme = "http";
    req.authority = "100.64.0.1:40000";
    req.path = "/dns-query?x=1";
    req.body = "q";
    auto res = co_await h2->RoundTrip(ctx, req);
    CO_ASSERT_TRUE(res) << res.error().Message();
    EXPECT_EQ((*res)->status, 200);
    EXPECT_EQ(http2::HeaderValue((*res)->headers, "x-method"), "POST");
    auto body = co_await (*res)->body().ReadAll(ctx, 1 << 10);
    CO_ASSERT_TRUE(body);
    EXPECT_EQ(*body, "POST /dns-query?x=1 host=100.64.0.1:40000 body=q");
    // Closing the client and cancelling ctx end the server side as well.
    h2->Close();
    ctx.Cancel();
  });
}

}  // namespace
}  // namespace ipnlocal
