/*
 * Serves the HTTP requests that peers send to this node's peer API, and builds the ports and
 * host-information services that announce it. NewPeerAPIHandler resolves a connection's remote
 * address to a node of the current network map and keeps that map, so every later check for the
 * connection uses one snapshot. ServeHTTP validates the request's headers first, then dispatches
 * by path: registered prefix handlers, DNS over HTTP, the debug views, registered exact handlers,
 * then the greeting. A process-wide registry guarded by a mutex holds the handlers that features
 * add, and each lookup copies the handler out, so no lock is held while it runs.
 */
#include "ipn/ipnlocal/peerapi.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/crc.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>

#include "ipn/ipnlocal/peerapi_dns.h"
#include "types/netmap/capability.h"
#include "util/event.h"
#include "util/format.h"
#include "util/hostenv.h"
#include "util/json.h"
#include "util/metrics.h"
#include "util/panic.h"
#include "util/strings.h"
#include "util/utf8.h"

namespace ipnlocal {

namespace {

using namespace std::chrono_literals;
using util::netip::Addr;
using util::netip::AddrPort;

using util::EqualFold;

// Replaces the five characters that matter in HTML text and attribute values; a name of Tom &
// Jerry's becomes Tom &amp; Jerry&#39;s. Every other byte, non-ASCII included, passes through
// unchanged.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- the process-wide handler tables ----

struct Registry {
  std::mutex mu;
  std::map<std::string, PeerAPIHandlerFunc> exact;
  // Prefixes are kept in registration order and Prefix returns the first match, so with
  // overlapping prefixes /a and /ab the earlier registration wins for /abc.
  std::vector<std::pair<std::string, PeerAPIHandlerFunc>> prefixes;
  static Registry& Get() {
    static Registry r;
    return r;
  }
  void Add(std::string path, PeerAPIHandlerFunc fn, bool prefix) {
    std::lock_guard lock(mu);
    // A path already in either table is refused, so one string cannot be both an exact and a
    // prefix handler.
    const bool taken = exact.contains(path) || std::any_of(prefixes.begin(), prefixes.end(),
                                                             [&](const auto& p) { return p.first == path; });
    if (taken) util::Panic(util::Sprintf("duplicate PeerAPI handler %q", path));
    if (prefix)
      prefixes.emplace_back(std::move(path), std::move(fn));
    else
      exact.emplace(std::move(path), std::move(fn));
  }
  PeerAPIHandlerFunc Prefix(std::string_view path) {
    std::lock_guard lock(mu);
    for (const auto& [p, fn] : prefixes)
      if (path.starts_with(p)) return fn;
    return {};
  }
  PeerAPIHandlerFunc Exact(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = exact.find(path);
    return it == exact.end() ? PeerAPIHandlerFunc() : it->second;
  }
};

// ---- requests from browsers ----

bool HasToken(std::string_view list, std::string_view token) {
  // Splits the header value on commas, drops any ';' parameters and spaces from each item, and
  // compares case-insensitively; for "gzip, Deflate;q=0.5" the items are gzip and Deflate, so
  // deflate is found.
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    item = util::TrimSpace(item.substr(0, item.find(';')));
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Browsers send these; the programs that use the peer API do not.
bool LooksLikeBrowser(const HTTPRequest& req) {
  // Any one signal is enough: deflate among the accepted encodings, a User-Agent that starts with
  // Mozilla/ or holds more than two spaces, or any Accept-Language header.
  if (const auto* enc = req.Header("Accept-Encoding"); enc && HasToken(*enc, "deflate")) return true;
  if (const auto* ua = req.Header("User-Agent")) {
    if (ua->starts_with("Mozilla/") || std::count(ua->begin(), ua->end(), ' ') > 2) return true;
  }
  return req.Header("Accept-Language") != nullptr;
}

void AddBrowserHeaders(HTTPResponse& res) {
  // Forbids scripts, framing and content sniffing, so a page shown in a browser cannot run code or
  // be embedded; inline styles stay allowed.
  res.Set("Content-Security-Policy",
          "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
          "script-src-attr 'none'; style-src 'unsafe-inline'");
  res.Set("X-Frame-Options", "DENY");
  res.Set("X-Content-Type-Options", "nosniff");
}

bool IsDebugPath(std::string_view path) {
  // Matching is exact: /v0/env/ or /v0/envx is not a debug path and goes on to the exact-handler
  // lookup.
  static constexpr std::array<std::string_view, 7> paths{"/v0/env",     "/v0/dnsfwd",     "/v0/metrics",
                                                         "/v0/magicsock", "/v0/sockstats", "/v0/goroutines",
                                                         "/v0/interfaces"};
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Values of variables whose names suggest a secret are not shown, even to
// peers allowed to debug this node: the auth key is usually one of them.
bool SecretName(std::string_view name) {
  // Upper-cases a copy so case is ignored, then matches any substring with no word boundaries:
  // Db_Password matches PASSWORD, and MONKEY matches KEY.
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view word : {"KEY", "SECRET", "TOKEN", "PASSWORD", "PASSWD", "CREDENTIAL", "AUTH"})
    if (upper.find(word) != std::string::npos) return true;
  return false;
}

// ---- DNS ----

std::optional<std::vector<uint8_t>> Base64URLDecode(std::string_view s) {
  // Maps the URL-safe alphabet to the standard one and pads to a multiple of four for the standard
  // decoder: "ab-_" becomes "ab+/", and "abc" becomes "abc=".
  std::string std_form(s);
  for (char& c : std_form) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (std_form.size() % 4 != 0) std_form += '=';
  auto out = util::json::Base64Decode(std_form);
  if (!out) return std::nullopt;
  return std::move(*out);
}

struct PendingQuery {
  explicit PendingQuery(asio::any_io_executor ex) : done(ex) {}
  util::Event done;
  // Empty until RunQuery finishes; handleDNSQuery reads it only after the wait on done has
  // succeeded.
  std::optional<util::Result<std::vector<uint8_t>>> result;
};

asio::awaitable<void> RunQuery(std::shared_ptr<PendingQuery> q, DNSQueryFunc dns, std::vector<uint8_t> msg,
                               AddrPort from) {
  auto res = co_await dns(std::move(msg), "tcp", from);
  // The result is stored before done is set, so a woken waiter always finds it. The shared_ptr
  // keeps the object alive even after the waiter has given up.
  q->result = std::move(res);
  q->done.Set();
}

}  // namespace

// ---- requests and answers ----

const std::string* HTTPRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return &v;
  return nullptr;
}

std::string HTTPRequest::HeaderOr(std::string_view name, std::string fallback) const {
  const std::string* v = Header(name);
  // An absent header yields the fallback, but a header that is present and empty yields the empty
  // string.
  return v ? *v : std::move(fallback);
}

void HTTPResponse::Set(std::string name, std::string value) {
  // Overwrites the first case-insensitive match and keeps its spelling and position; a header is
  // appended only when none matches, so Set never adds a duplicate.
  for (auto& [k, v] : headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

const std::string* HTTPResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) return &v;
  return nullptr;
}

HTTPResponse HTTPError(int status, std::string_view text) {
  HTTPResponse r;
  r.status = status;
  r.Set("Content-Type", "text/plain; charset=utf-8");
  r.Set("X-Content-Type-Options", "nosniff");
  r.body = std::string(text) + "\n";
  return r;
}

void RegisterPeerAPIHandler(std::string path, PeerAPIHandlerFunc fn) {
  // Exact paths are looked up only after the prefix handlers, /dns-query and the debug paths, so
  // an exact registration for one of those paths is not reached.
  Registry::Get().Add(std::move(path), std::move(fn), false);
}

void RegisterPeerAPIPrefixHandler(std::string prefix, PeerAPIHandlerFunc fn) {
  // Prefix handlers are tried before every built-in path in ServeHTTP, so a prefix such as /v0
  // takes over the debug views.
  Registry::Get().Add(std::move(prefix), std::move(fn), true);
}

// ---- one connection ----

std::optional<PeerAPIHandler> NewPeerAPIHandler(std::shared_ptr<const PeerAPIServer> ps, AddrPort remote) {
  // An unset callback is treated like a missing map or an unknown peer.
  auto nm = ps->netmap ? ps->netmap() : nullptr;
  if (!nm) {
    ps->logf("peerapi: no netmap");
    return std::nullopt;
  }
  netmap::NodeView peer = ps->who_is ? ps->who_is(remote.addr().Unmap()) : nullptr;
  if (!peer) {
    ps->logf("peerapi: unknown peer %v", remote);
    return std::nullopt;
  }
  PeerAPIHandler h;
  h.ps = std::move(ps);
  h.remoteAddr = remote;
  h.peerNode = peer;
  // Ownership is judged by user alone, so tagged nodes under the same user count as self;
  // replyToDNSQueries adds the tag check.
  h.isSelf = peer->User == nm->SelfNode.User;
  // With no profile for the user, peerUser stays default-constructed and the greeting shows an
  // empty name.
  if (auto it = nm->UserProfiles.find(peer->User); it != nm->UserProfiles.end()) h.peerUser = it->second;
  // The map is held for the handler's lifetime, so selfNode and canDebug keep seeing the map the
  // connection was accepted under after a newer one arrives.
  h.nm = std::move(nm);
  return h;
}

util::Error PeerAPIHandler::validatePeerAPIRequest(const HTTPRequest& req) const {
  // Peer API clients send neither header, so either one marks a request that came from a web page.
  if (req.Header("Referer")) return util::Error::New("unexpected Referer");
  if (req.Header("Origin")) return util::Error::New("unexpected Origin");
  const std::string host = req.HeaderOr("Host");
  if (host == "peer") return {};
  // Any Host other than the literal peer must parse as an address and port.
  auto ap = AddrPort::Parse(host);
  if (!ap) return util::Errorf("invalid Host header %q: %w", host, ap.error());
  const Addr addr = ap->addr();
  // When a masquerade address is set for the Host's family, it is the only address accepted, and
  // this node's own addresses of that family are refused.
  const Addr masq = addr.Is4() ? peerNode->SelfNodeV4MasqAddrForThisPeer : peerNode->SelfNodeV6MasqAddrForThisPeer;
  if (masq.IsValid()) {
    if (addr != masq) return util::Errorf("%v is not the masquerade address %v of this node", addr, masq);
    return {};
  }
  for (const auto& p : selfNode().Addresses)
    if (p.IsSingleIP() && p.addr() == addr) return {};
  return util::Errorf("%v not found in self addresses", addr);
}

bool PeerAPIHandler::canDebug() const {
  // The map must grant this node the debug capability before any peer, even one of the same user,
  // may read the views.
  if (!nm->HasCap(netmap::Capability("debug"))) return false;
  if (peerNode->UnsignedPeerAPIOnly) return false;
  if (isSelf) return true;
  if (!ps->peer_has_cap) return false;
  // The capability is granted towards this node's address of the peer's family.
  const Addr src = remoteAddr.addr().Unmap();
  // Only this node's addresses of the source's family are asked, so an IPv4 peer needs debug-peer
  // granted towards one of this node's IPv4 addresses.
  for (const auto& p : selfNode().Addresses) {
    if (p.addr().Is4() == src.Is4() && ps->peer_has_cap(src, p.addr(), netmap::Capability("debug-peer"))) return true;
  }
  return false;
}

bool PeerAPIHandler::replyToDNSQueries() const {
  // A node of this node's own user needs no further check; tagged nodes
  // belong to no person, so sharing a user says nothing about them.
  if (isSelf && selfNode().Tags.empty() && peerNode->Tags.empty()) return true;
  if (!remoteAddr.IsValid()) return false;
  // Everyone else needs a DNS-name filter that lets the query through, and
  // this program registers none.
  return false;
}

asio::awaitable<HTTPResponse> PeerAPIHandler::ServeHTTP(util::Context ctx, HTTPRequest req) const {
  // Validation runs before browser detection, so rejected requests get no browser headers.
  if (auto err = validatePeerAPIRequest(req)) {
    util::metrics::GetCounter("peerapi_invalid_requests").Add();
    ps->logf("peerapi: invalid request from %v: %v", remoteAddr, err);
    co_return HTTPError(403, "invalid peerapi request");
  }
  const bool browser = LooksLikeBrowser(req);
  // A target that does not parse leaves path empty, and the query string never takes part in
  // dispatch.
  auto url = boost::urls::parse_origin_form(req.target);
  const std::string path = url ? std::string(url->path()) : std::string();

  HTTPResponse res;
  // Order matters: prefixes first, then any path beginning with /dns-query (so /dns-query/x is DNS
  // too), the debug paths, exact handlers, and the greeting only for the bare /.
  if (auto fn = Registry::Get().Prefix(path)) {
    res = co_await fn(*this, ctx, req);
  } else if (path.starts_with("/dns-query")) {
    res = co_await handleDNSQuery(ctx, req);
  } else if (IsDebugPath(path)) {
    if (!canDebug()) {
      res = HTTPError(403, "denied; no debug access");
    } else if (path == "/v0/env") {
      res = handleServeEnv();
    } else {
      res.Set("Content-Type", "text/plain; charset=utf-8");
      // Debug paths other than /v0/env take their text from debug_view; with no callback the reply
      // is a 200 with an empty body.
      res.body = ps->debug_view ? ps->debug_view(path) : std::string();
    }
  } else if (auto exact = Registry::Get().Exact(path)) {
    res = co_await exact(*this, ctx, req);
  } else if (path == "/") {
    res = handleServeGreeting();
  } else {
    res = HTTPError(404, "unsupported peerapi path");
  }
  // Applied after every handler, so responses from registered handlers and error responses to
  // browsers also get the restrictive headers.
  if (browser) AddBrowserHeaders(res);
  co_return res;
}

HTTPResponse PeerAPIHandler::handleServeGreeting() const {
  HTTPResponse res;
  res.Set("Content-Type", "text/html; charset=utf-8");
  res.body = "<html>\n<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<body>\n";
  // The display name, address and computed name come from the map, so each is escaped before it
  // goes into the HTML.
  res.body += util::Sprintf("<h1>Hello, %s (%v)</h1>\n", HTMLEscape(peerUser.DisplayName),
                            HTMLEscape(remoteAddr.addr().String()));
  res.body += util::Sprintf("This is my Lanternix device. Your device is %v.\n", HTMLEscape(peerNode->ComputedName));
  if (isSelf) res.body += "<p>You are the owner of this node.\n";
  return res;
}

HTTPResponse PeerAPIHandler::handleServeEnv() const {
  util::json::Writer hw;
  // Encoded with the project's codec, then parsed back into a boost::json value so it can nest in
  // the object; if parsing fails Hostinfo is null. With no callback a default Hostinfo is encoded.
  util::jsoncodec::Encode(hw, ps->hostinfo ? ps->hostinfo() : lantcfg::Hostinfo());
  boost::json::object o;
  auto hi = util::json::Parse(hw.str());
  o["Hostinfo"] = hi ? std::move(*hi) : boost::json::value();
  o["Uid"] = -1;
  boost::json::array args, env;
  for (auto& a : util::ProcessArgs()) args.emplace_back(a);
  for (auto& e : util::ProcessEnviron()) {
    const auto eq = e.find('=');
    // Only the value is hidden: AUTH_KEY=abc becomes AUTH_KEY=(redacted). An entry without '='
    // passes through whole.
    if (eq != std::string::npos && SecretName(std::string_view(e).substr(0, eq))) e = e.substr(0, eq + 1) + "(redacted)";
    env.emplace_back(e);
  }
  o["Args"] = std::move(args);
  o["Env"] = std::move(env);
  HTTPResponse res;
  res.Set("Content-Type", "application/json");
  res.body = util::json::Marshal(o) + "\n";
  return res;
}

asio::awaitable<HTTPResponse> PeerAPIHandler::handleDNSQuery(util::Context ctx, const HTTPRequest& req) const {
  // Both checks come before the request is parsed: 501 when no resolver is set, 403 when this peer
  // may not query.
  if (!ps->dns) co_return HTTPError(501, "DNS not wired up");
  if (!replyToDNSQueries()) co_return HTTPError(403, "DNS access denied");

  auto url = boost::urls::parse_origin_form(req.target);
  auto param = [&](std::string_view name) -> std::optional<std::string> {
    if (!url) return std::nullopt;
    auto it = url->params().find(name);
    if (it == url->params().end()) return std::nullopt;
    return std::string((*it).value);
  };

  std::vector<uint8_t> query;
  bool pretty = false;
  // GET takes either q, a name answered as readable JSON, or dns, a raw message in unpadded
  // base64url answered in binary; q wins when both are non-empty.
  if (req.method == "GET") {
    if (auto q = param("q"); q && !q->empty()) {
      // Type 1 is A, used when t is missing or empty; t takes a name such as AAAA or a decimal
      // number.
      uint16_t type = 1;
      if (auto t = param("t"); t && !t->empty()) {
        auto parsed = DNSTypeFromString(*t);
        if (!parsed) co_return HTTPError(400, "invalid type in ‘t’ parameter");
        type = *parsed;
      }
      auto built = BuildDNSQuery(*q, type);
      if (!built) co_return HTTPError(400, "invalid name in ‘q’ parameter");
      query = std::move(*built);
      pretty = true;
    } else if (auto d = param("dns"); d && !d->empty()) {
      auto decoded = Base64URLDecode(*d);
      if (!decoded) co_return HTTPError(400, "invalid ‘dns’ parameter");
      query = std::move(*decoded);
    } else {
      co_return HTTPError(400, "missing ‘dns’ parameter; try ‘?q=name’ for a readable answer");
    }
  } else if (req.method == "POST") {
    // The whole header value is compared, so a Content-Type with parameters such as a charset gets
    // 415.
    if (!EqualFold(req.HeaderOr("Content-Type"), "application/dns-message"))
      co_return HTTPError(415, "unsupported content type; want application/dns-message");
    query.assign(req.body.begin(), req.body.end());
  } else {
    co_return HTTPError(405, "method not allowed");
  }
  // An empty message, or one over 65535 bytes, the most a 16-bit DNS-over-TCP length can describe,
  // never reaches the resolver.
  if (query.empty() || query.size() > 65535) co_return HTTPError(400, "bad DNS query");

  // The resolver answers within 5 seconds or not at all.
  util::Context qctx = ctx.WithTimeout(5s);
  // The query runs in its own coroutine so this one can stop waiting at the deadline; pending is
  // shared because the query may finish after this handler has returned.
  auto pending = std::make_shared<PendingQuery>(qctx.executor());
  // The completion handler keeps the signal alive until the query's frame
  // has let go of its slot.
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(qctx.executor(), RunQuery(pending, ps->dns, std::move(query), remoteAddr),
                 asio::bind_cancellation_slot(cancel->slot(), [cancel](std::exception_ptr) {}));
  // Wait returns an error when qctx ends first, at the 5 second timeout or on the caller's
  // cancellation.
  util::Error waited = co_await pending->done.Wait(&qctx);
  util::Error err;
  if (waited) {
    // Terminal cancellation asks the still-running query to stop; any result it stores later is
    // never read.
    cancel->emit(asio::cancellation_type::terminal);
    err = waited;
  } else if (!*pending->result) {
    err = pending->result->error();
  }
  if (err) {
    ps->logf("peerapi: handleDNS fwd error: %v", err);
    // The reply carries the context's error when there is one, such as the deadline, and a generic
    // message otherwise; the details go only to the log.
    co_return HTTPError(500, qctx.Err() ? qctx.Err().Message() : "DNS forwarding error");
  }
  const std::vector<uint8_t>& answer = **pending->result;
  HTTPResponse res;
  if (pretty) {
    res.Set("Content-Type", "application/json");
    res.body = DNSAnswerJSON(answer);
  } else {
    res.Set("Content-Type", "application/dns-message");
    res.Set("Content-Length", std::to_string(answer.size()));
    res.body.assign(answer.begin(), answer.end());
  }
  co_return res;
}

// ---- ports and the host information ----

uint16_t PeerAPIPortCandidate(Addr addr, int attempt) {
  std::array<uint8_t, 16> b{};
  if (addr.Is4()) {
    b[10] = b[11] = 0xff;
    const auto v4 = addr.As4();
    std::copy(v4.begin(), v4.end(), b.begin() + 12);
  } else {
    b = addr.As16();
  }
  b[13] = static_cast<uint8_t>(b[13] + attempt);
  boost::crc_32_type crc;
  crc.process_bytes(b.data() + 13, 3);
  // Keeps the low 16 bits of the CRC with the top bit forced on, so every candidate falls in 32768
  // to 65535.
  return static_cast<uint16_t>(crc.checksum() | 0x8000);
}

PeerAPIPorts AnnouncedPeerAPIPorts(const lantcfg::Hostinfo& hi) {
  PeerAPIPorts out;
  for (const auto& s : hi.Services) {
    // A later service of the same protocol overrides an earlier one; other protocols are ignored.
    if (s.Proto == "peerapi4") out.v4 = s.Port;
    if (s.Proto == "peerapi6") out.v6 = s.Port;
  }
  return out;
}

lantcfg::Hostinfo WithPeerAPIServices(lantcfg::Hostinfo hi, const std::vector<std::pair<Addr, uint16_t>>& listeners) {
  // Every existing service is dropped, not only the earlier peer API entries.
  hi.Services.clear();
  for (const auto& [ip, port] : listeners) {
    lantcfg::Service s;
    s.Proto = ip.Unmap().Is4() ? "peerapi4" : "peerapi6";
    s.Port = port;
    hi.Services.push_back(std::move(s));
  }
  lantcfg::Service dns;
  dns.Proto = "peerapi-dns-proxy";
  // The DNS proxy entry always has port 1 and comes after the listeners, even when there are none.
  dns.Port = 1;
  hi.Services.push_back(std::move(dns));
  return hi;
}

// ---- the service address's web page ----

HTTPResponse ServiceAddressPage(const HTTPRequest& req, const netmap::NetworkMap* nm) {
  HTTPResponse res;
  // Every exit goes through finish, which sets the shared anti-framing headers and returns a copy
  // of res.
  auto finish = [&res](int status, std::string body) {
    res.status = status;
    res.Set("X-Frame-Options", "DENY");
    res.Set("Content-Security-Policy", "default-src 'self';");
    res.body = std::move(body);
    return res;
  };
  // HEAD is allowed, and it still has a body set below.
  if (req.method != "GET" && req.method != "HEAD") {
    res.Set("Content-Type", "text/plain; charset=utf-8");
    return finish(405, "method not allowed\n");
  }
  const std::string host = req.HeaderOr("Host");
  // A missing or empty Host passes; any other value must be one of these literal spellings, so a
  // Host with a port is refused.
  if (!host.empty() && host != "100.100.100.100" && host != "fd7a:115c:a1e0::53" && host != "[fd7a:115c:a1e0::53]") {
    res.Set("Content-Type", "text/plain; charset=utf-8");
    return finish(400, "bad request\n");
  }
  res.Set("Content-Type", "text/html; charset=utf-8");
  std::string body = "<h1>Lanternix</h1>\n";
  // A null map and a map with no self addresses each get one line of text in place of a list.
  if (!nm) {
    body += "No netmap.\n";
  } else if (nm->SelfNode.Addresses.empty()) {
    body += "No local addresses.\n";
  } else {
    body += "<p>Local addresses:</p><ul>\n";
    for (const auto& p : nm->SelfNode.Addresses) body += util::Sprintf("<li>%v</li>\n", HTMLEscape(p.addr().String()));
    body += "</ul>\n";
  }
  return finish(200, std::move(body));
}

}  // namespace ipnlocal
