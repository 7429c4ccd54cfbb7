/*
 * Sends one HTTP/1.1 request per connection. Do parses the URL, then dials through a proxy, the
 * configured dialer or plain host TCP, and wraps the connection in TLS for "https". It then writes
 * a request with "Connection: close", reads one response with a body limit, closes the connection
 * and copies the status, headers and body into an HttpResponse. StatusText joins the code and
 * reason for error messages.
 */
#include "control/controlclient/httpclient.h"

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "net/lxhttpproxy/connect.h"
#include "net/netns/netns.h"
#include "net/tlsdial/tlsdial.h"
#include "util/format.h"
#include "util/hostnet.h"
#include "util/hostport.h"

namespace controlclient {

namespace asio = boost::asio;
namespace http = boost::beast::http;

std::string HttpResponse::StatusText() const {
  // Gives just "404" when the server sent no reason phrase.
  return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

asio::awaitable<util::Result<HttpResponse>> HttpClient::Do(const util::Context& ctx, std::string method,
                                                           std::string url, std::string body, http2::Headers headers,
                                                           size_t body_limit) const {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) co_return util::Errorf("parse %q: %s", url, u.error().message());
  const std::string scheme(u->scheme());
  if (scheme != "http" && scheme != "https") co_return util::Errorf("unsupported protocol scheme %q", scheme);
  const std::string host(u->host_address());
  std::string port(u->port());
  // A URL without a port gets 443 for https and 80 for http.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  const std::string address = util::JoinHostPort(host, port);

  // A proxy setting that cannot be used leaves the request direct.
  auto proxy = proxy_for ? proxy_for(url) : lxhttpproxy::ProxyFromEnvironment(url);
  // A placeholder that each branch below replaces.
  util::Result<std::unique_ptr<util::Conn>> conn = util::Error::New("not dialled");
  if (proxy && *proxy) {
    lxhttpproxy::TunnelOptions options;
    options.dial = dial;
    options.extra_roots_pem = extra_roots_pem;
    // The proxy tunnel is used for plain http too, and a target on port 80 is reached through
    // CONNECT as well.
    conn = co_await lxhttpproxy::DialThroughProxy(ctx, **proxy, address, options);
  } else if (dial) {
    conn = co_await dial(ctx, address);
  } else {
    conn = co_await util::DialTCP(ctx, address, {}, netns::DialControl({}));
  }
  if (!conn) co_return conn.error();
  std::unique_ptr<util::Conn> stream = std::move(*conn);
  if (scheme == "https") {
    tlsdial::Config cfg;
    // The certificate is checked against the URL's host, not against the address that was dialled.
    cfg.ServerName = host;
    cfg.ExtraRootsPEM = extra_roots_pem;
    cfg.InsecureSkipVerify = insecure_tls_for_tests;
    cfg.Logf = logf;
    cfg.HealthTracker = health_tracker;
    auto tls = co_await tlsdial::Client(ctx, std::move(stream), std::move(cfg));
    if (!tls) co_return tls.error();
    stream = std::move(*tls);
  }

  http::request<http::string_body> req;
  req.method_string(method);
  std::string target(u->encoded_target());
  req.target(target.empty() ? "/" : target);
  req.version(11);
  req.set(http::field::host, u->encoded_host_and_port());
  if (!user_agent.empty()) req.set(http::field::user_agent, user_agent);
  req.set(http::field::connection, "close");
  for (const auto& [name, value] : headers) req.set(name, value);
  // A POST, PUT or PATCH gets a Content-Length even when empty, so a bodyless POST sends
  // "Content-Length: 0".
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.body() = std::move(body);
    req.prepare_payload();
  }

  // Ties the write and read to ctx, so cancelling ctx aborts them.
  util::CancelScope scope(ctx);
  auto [wec, wn] = co_await http::async_write(*stream, req, scope.token());
  if (wec) {
    stream->Close().IgnoreError();
    // When ctx has ended, its error is reported instead of the I/O error that the cancellation
    // caused.
    co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(wec, util::Sprintf("%s %q: %s", method, url, wec.message()));
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A longer body makes the read fail instead of being truncated.
  parser.body_limit(body_limit);
  // A HEAD response carries headers for a body that is not sent, so the parser must not wait for
  // one.
  if (method == "HEAD") parser.skip(true);
  auto [rec, rn] = co_await http::async_read(*stream, buf, parser, scope.token());
  // The connection serves only this request, so it is closed before the result is checked.
  stream->Close().IgnoreError();
  if (rec) {
    if (ctx.Done()) co_return ctx.Err();
    co_return util::Error::FromCode(rec, util::Sprintf("%s %q: %s", method, url, rec.message()));
  }
  auto& res = parser.get();
  HttpResponse out;
  out.status = static_cast<int>(res.result_int());
  out.reason = std::string(res.reason());
  for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(res.body());
  co_return out;
}

}  // namespace controlclient
