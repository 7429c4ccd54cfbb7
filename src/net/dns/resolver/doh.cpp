/*
 * Performs one DNS-over-HTTP(S) exchange on a fresh connection. It parses the URL, picks
 * addresses, and dials them in order under a context limited to kDoHHeaderTimeout. For https it
 * wraps the stream in TLS 1.3, then POSTs the query with Connection: close and returns the
 * response body. Failures are counted by stage: transport, status, content type and body. A 5xx
 * status wraps ErrServerFailure so callers can tell it from other failures.
 */
#include "net/dns/resolver/doh.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "net/dns/resolver/names.h"
#include "net/tlsdial/tlsdial.h"
#include "util/format.h"
#include "util/hostport.h"
#include "util/metrics.h"
#include "util/version.h"

namespace resolver {

namespace http = boost::beast::http;
using util::netip::Addr;

namespace {

}  // namespace

asio::awaitable<util::Result<std::vector<uint8_t>>> ExchangeDoH(util::Context parent, DoHRequest req) {
  auto u = boost::urls::parse_absolute_uri(req.URL);
  if (!u) co_return util::Errorf("parse %q: %s", req.URL, u.error().message());
  const std::string host(u->host_address());
  std::string port(u->port());
  // A URL without a port gets the default for req.TLS: 443 with TLS, 80 without.
  if (port.empty()) port = req.TLS ? "443" : "80";
  std::vector<Addr> addrs = req.Addrs;
  // With no addresses given, an IP-literal host is dialed directly; a host name leaves the list
  // empty.
  if (addrs.empty()) {
    if (auto literal = Addr::Parse(host)) addrs.push_back(*literal);
  }
  if (addrs.empty()) {
    if (req.TLS) co_return util::Errorf("cannot dial https:// resolver %q: no known IPs or bootstrap resolution", req.URL);
    addrs.clear();
  }
  // The same timeout bounds the dial, the TLS handshake, the write and the body read, since all of
  // them use ctx.
  util::Context ctx = parent.WithTimeout(kDoHHeaderTimeout);

  util::Result<std::unique_ptr<util::Conn>> dialed = util::Error::New("no address to dial");
  if (addrs.empty()) {
    dialed = co_await req.Dial(ctx, "tcp", util::JoinHostPort(host, port));
  } else {
    // Addresses are tried in order. The first successful dial wins; an ended context stops the
    // loop and keeps the last error.
    for (const Addr& a : addrs) {
      dialed = co_await req.Dial(ctx, "tcp", util::JoinHostPort(a.String(), port));
      if (dialed || ctx.Done()) break;
    }
  }
  if (!dialed) {
    Count("dns_query_fwd_doh_error_transport");
    co_return dialed.error();
  }
  std::unique_ptr<util::Conn> stream = std::move(*dialed);
  if (req.TLS) {
    tlsdial::Config cfg;
    cfg.ServerName = host;
    cfg.ExtraRootsPEM = req.ExtraRootsPEM;
    cfg.RequireTLS13 = true;
    auto tls = co_await tlsdial::Client(ctx, std::move(stream), std::move(cfg));
    if (!tls) {
      Count("dns_query_fwd_doh_error_transport");
      co_return tls.error();
    }
    stream = std::move(*tls);
  }
  // Closes the stream on every return from here on, errors included.
  struct Closer {
    util::Conn* c;
    ~Closer() { c->Close().IgnoreError(); }
  } closer{stream.get()};

  http::request<http::vector_body<uint8_t>> hreq;
  hreq.method(http::verb::post);
  std::string target(u->encoded_target());
  hreq.target(target.empty() ? "/" : target);
  hreq.version(11);
  hreq.set(http::field::host, u->encoded_host_and_port());
  hreq.set(http::field::content_type, "application/dns-message");
  hreq.set(http::field::accept, "application/dns-message");
  hreq.set(http::field::user_agent, std::string("lanternixd/") + util::kVersion + "-" + util::kCommit);
  hreq.set(http::field::connection, "close");
  hreq.body() = std::move(req.Query);
  hreq.prepare_payload();

  util::CancelScope scope(ctx);
  auto [wec, wn] = co_await http::async_write(*stream, hreq, scope.token());
  if (wec) {
    Count("dns_query_fwd_doh_error_transport");
    co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(wec, util::Sprintf("POST %q: %s", req.URL, wec.message()));
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::vector_body<uint8_t>> parser;
  // A body over 65535 bytes makes the body read fail.
  parser.body_limit(65535);
  auto [hec, hn] = co_await http::async_read_header(*stream, buf, parser, scope.token());
  if (hec) {
    Count("dns_query_fwd_doh_error_transport");
    co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(hec, util::Sprintf("POST %q: %s", req.URL, hec.message()));
  }
  const auto& head = parser.get();
  const int status = static_cast<int>(head.result_int());
  const std::string status_text = util::Sprintf("%d %s", status, std::string(head.reason()));
  if (status != 200) {
    Count("dns_query_fwd_doh_error_status");
    // A 5xx status wraps ErrServerFailure; any other status that is not 200 returns only the
    // status text, e.g. "404 Not Found".
    if (status >= 500) co_return util::Errorf("%w: %s", ErrServerFailure(), status_text);
    co_return util::Error::New(status_text);
  }
  const std::string content_type(head[http::field::content_type]);
  // The match is exact, so a Content-Type carrying a parameter such as a charset fails.
  if (content_type != "application/dns-message") {
    Count("dns_query_fwd_doh_error_content_type");
    co_return util::Errorf("unexpected response Content-Type %q", content_type);
  }
  auto [bec, bn] = co_await http::async_read(*stream, buf, parser, scope.token());
  if (bec) {
    Count("dns_query_fwd_doh_error_body");
    co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(bec, util::Sprintf("POST %q: %s", req.URL, bec.message()));
  }
  co_return std::move(parser.get().body());
}

}  // namespace resolver
