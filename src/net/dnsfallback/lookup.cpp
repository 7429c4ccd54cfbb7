// The bootstrap lookup itself: which relays to ask, and one question to one
// relay over HTTPS.
#include <algorithm>
#include <chrono>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/url.hpp>

#include "net/dnsfallback/dnsfallback.h"
#include "net/lxhttpproxy/lxhttpproxy.h"
#include "net/netns/netns.h"
#include "util/format.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "util/json.h"
#include "zeze/zezehttp/dial.h"
#include "zeze/zezehttp/tls.h"

namespace dnsfallback {

namespace {

using namespace std::chrono_literals;
namespace http = boost::beast::http;

// With six candidates and three seconds each, a lookup that fails everywhere spends at most about
// eighteen seconds on attempts, less if the caller's context ends first.
constexpr size_t kMaxCandidates = 6;
constexpr auto kAttemptTimeout = 3s;
// An answer lists a few addresses; anything much longer is not one.
constexpr size_t kMaxAnswerBytes = 64 << 10;
constexpr std::string_view kPath = "/bootstrap-dns";

// One generator per thread, seeded once from random_device, so lookups on different threads share
// no generator state.
std::mt19937_64& Rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// The relay's port as the relay client dials it.
int RelayPort(const lantcfg::ZEZENode& node, bool plain_http) {
  // A nonzero ZEZEPort always wins; otherwise the default depends on whether plain HTTP is in use.
  if (node.ZEZEPort != 0) return node.ZEZEPort;
  return plain_http ? 3340 : 443;
}

// IPv6 literals contain ':' and need brackets in URLs and Host headers, so "2001:db8::1" becomes
// "[2001:db8::1]".
std::string HostForURL(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The Host header: the relay's name, with its port when it is not the
// scheme's own.
std::string HostHeader(const lantcfg::ZEZENode& node, bool plain_http) {
  // Under HTTPS with the default 443, the header is just the name. The plain-HTTP default is 3340,
  // not 80, so there the port is normally appended.
  const int port = RelayPort(node, plain_http);
  if (port == (plain_http ? 80 : 443)) return HostForURL(node.HostName);
  return util::JoinHostPort(node.HostName, std::to_string(port));
}

// "[a b c]", as addresses are logged.
std::string AddrList(const Addrs& addrs) {
  std::string out = "[";
  // "[" has size 1, so every address except the first gets a leading space.
  for (const auto& a : addrs) out += (out.size() > 1 ? " " : "") + a.String();
  return out + "]";
}

// A TCP connection to the candidate's address, whatever the relay's name
// resolves to: through the proxy the settings name for the relay, if any,
// else straight.
asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialCandidate(const util::Context& ctx,
                                                                         const Candidate& c, bool plain_http,
                                                                         const util::Logf& logf) {
  // The proxy is looked up for the relay's https URL even under plain HTTP. An error reading the
  // settings is only logged, and the dial then goes straight.
  auto proxy = lxhttpproxy::ProxyFromEnvironment("https://" + HostForURL(c.node.HostName) + "/");
  if (!proxy) logf("proxy settings: %v", proxy.error());
  if (proxy && *proxy) {
    // The copy's HostName becomes the candidate's IP, so the proxy is asked for that address and
    // not for the relay's name.
    lantcfg::ZEZENode at_address = c.node;
    at_address.HostName = c.ip.String();
    zezehttp::ProxyDial settings;
    settings.logf = logf;
    const zezehttp::DialFunc host_tcp;  // the proxy is reached as any host
    co_return co_await zezehttp::DialViaProxy(ctx, at_address, **proxy, host_tcp, plain_http, settings);
  }
  const std::string address = util::JoinHostPort(c.ip.String(), std::to_string(RelayPort(c.node, plain_http)));
  co_return co_await util::DialTCP(ctx, address, {}, netns::DialControl(logf));
}

// The addresses an answer gives for `name`; addresses that do not parse are
// passed over.
util::Result<Addrs> ParseAnswer(std::string_view body, const std::string& name) {
  auto parsed = util::json::Parse(body);
  if (!parsed) return util::Errorf("decoding the answer: %v", parsed.error());
  const auto* answer = parsed->if_object();
  if (!answer) return util::Error::New("the answer is not a JSON object");
  Addrs out;
  const auto* list = answer->if_contains(name);
  if (list && list->is_array()) {
    for (const auto& v : list->get_array()) {
      if (!v.is_string()) continue;
      // IPv4-mapped answers are unmapped, so they compare as plain IPv4.
      if (auto a = util::netip::Addr::Parse(v.get_string())) out.push_back(a->Unmap());
    }
  }
  if (out.empty()) return util::Errorf("no addresses for %q", name);
  return out;
}

asio::awaitable<util::Result<Addrs>> AskRelay(util::Context ctx, const Candidate& c, const std::string& name,
                                              const util::Logf& logf) {
  // Read once per attempt; it decides both whether TLS wraps the connection and which default port
  // is used.
  const bool plain_http = zezehttp::UsePlainHTTP();
  auto dialed = co_await DialCandidate(ctx, c, plain_http, logf);
  if (!dialed) co_return dialed.error();
  std::unique_ptr<util::Conn> conn = std::move(*dialed);
  if (!plain_http) {
    tlsdial::Config base;
    base.Logf = logf;
    // The TLS client is given the node, which carries the CertName pin that the tests rely on to
    // accept a self-signed certificate.
    auto tls = co_await zezehttp::TLSClient(ctx, std::move(conn), c.node, std::move(base));
    if (!tls) co_return tls.error();
    conn = std::move(*tls);
  }
  // The context's end cuts the exchange short.
  auto abort = ctx.OnDone([raw = conn.get()] { raw->Close().IgnoreError(); });

  boost::urls::url target;
  target.set_path(kPath);
  // The URL builder percent-encodes the name as a query parameter, so "ctl.example" gives
  // "/bootstrap-dns?q=ctl.example".
  target.params().append({"q", name});
  http::request<http::empty_body> req{http::verb::get, target.encoded_target(), 11};
  req.set(http::field::host, HostHeader(c.node, plain_http));
  // Each connection carries a single question and is closed after the one response is read.
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(*conn, req, util::kAwaitTuple);
  // If the context has ended, its error, such as "context deadline exceeded", replaces the socket
  // error caused by the OnDone close.
  if (wec) co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(wec, wec.message());
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxAnswerBytes);
  auto [rec, rn] = co_await http::async_read(*conn, buf, parser, util::kAwaitTuple);
  conn->Close().IgnoreError();
  if (rec) co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(rec, "reading the answer: " + rec.message());
  const auto& res = parser.get();
  // For example "500 Internal Server Error", the text the failing-relay test looks for in the log.
  if (res.result_int() != 200) co_return util::Errorf("%d %s", res.result_int(), std::string(res.reason()));
  co_return ParseAnswer(res.body(), name);
}

}  // namespace

// A node gives one candidate per family whose field parses as an address of that family; a field
// holding the other family is ignored. Null regions are skipped.
std::vector<Candidate> PickCandidates(const lantcfg::ZEZEMap& map, std::mt19937_64& rng) {
  std::vector<Candidate> v4, v6;
  for (const auto& [id, region] : map.Regions) {
    if (!region) continue;
    for (const auto& node : region->Nodes) {
      if (auto a = util::netip::Addr::Parse(node.IPv4); a && a->Is4()) v4.push_back({node, *a});
      if (auto a = util::netip::Addr::Parse(node.IPv6); a && a->Is6()) v6.push_back({node, *a});
    }
  }
  std::shuffle(v4.begin(), v4.end(), rng);
  std::shuffle(v6.begin(), v6.end(), rng);
  std::vector<Candidate> out;
  // Each round takes the IPv4 candidate first, then the IPv6 one if the cap still allows it. Once
  // one family runs out, the other family fills the remaining slots.
  for (size_t i = 0; out.size() < kMaxCandidates && (i < v4.size() || i < v6.size()); ++i) {
    if (i < v4.size()) out.push_back(v4[i]);
    if (i < v6.size() && out.size() < kMaxCandidates) out.push_back(v6[i]);
  }
  return out;
}

asio::awaitable<util::Result<Addrs>> Lookup(util::Context ctx, std::string name, util::Logf logf) {
  // A literal address returns at once, with no relay asked and no log line.
  if (auto ip = util::netip::Addr::Parse(name)) co_return Addrs{*ip};
  const std::vector<Candidate> candidates = PickCandidates(CurrentRelayMap(), Rng());
  if (candidates.empty()) {
    logf("no DNS fallback options for %q", name);
    co_return util::Errorf("no DNS fallback options for %q", name);
  }
  for (const auto& c : candidates) {
    // Checked before each candidate, so a caller that has given up starts no new dial.
    if (ctx.Done()) break;
    const std::string ip = c.ip.String();
    logf("trying bootstrapDNS(%q, %q) for %q ...", c.node.HostName, ip, name);
    // Each attempt's deadline derives from the caller's context, so one silent relay costs at most
    // three seconds and a cancel still reaches the attempt.
    const util::Context attempt = ctx.WithTimeout(kAttemptTimeout);
    auto addrs = co_await AskRelay(attempt, c, name, logf);
    if (!addrs) {
      logf("bootstrapDNS(%q, %q) for %q error: %v", c.node.HostName, ip, name, addrs.error());
      continue;
    }
    // The order of the answer is randomized before it is logged and returned.
    std::shuffle(addrs->begin(), addrs->end(), Rng());
    logf("bootstrapDNS(%q, %q) for %q = %v", c.node.HostName, ip, name, AddrList(*addrs));
    co_return addrs;
  }
  // Separates the caller's own deadline or cancel from plain exhaustion of the relays.
  if (ctx.Done()) co_return ctx.Err();
  co_return util::Errorf("no DNS fallback candidates remain for %q", name);
}

LookupFunc MakeLookupFunc(util::Logf logf) {
  // `logf` is captured by value, and each call starts a fresh Lookup that reads the relay map
  // current at that moment.
  return [logf](util::Context ctx, std::string host) { return Lookup(std::move(ctx), std::move(host), logf); };
}

}  // namespace dnsfallback
