/*
 * Opens a tunnel to `target` through an HTTP proxy and returns it as an ordinary connection. The
 * proxy is dialled with the caller's hook or a TCP dial with the netns control, and an https proxy
 * gets a TLS layer. A CONNECT request, with a Proxy-Authorization header when one exists, is sent,
 * and its response header is read. Cancelling the context closes the connection to unblock these
 * steps. On a 2xx status any bytes read past the header are replayed first.
 */
#include "net/lxhttpproxy/connect.h"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/netns/netns.h"
#include "net/tlsdial/tlsdial.h"
#include "util/format.h"
#include "util/hostnet.h"
#include "util/prefixconn.h"

namespace lxhttpproxy {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialThroughProxy(util::Context ctx, const ProxyURL& proxy,
                                                                           const std::string& target,
                                                                           const TunnelOptions& options) {
  // A placeholder; one of the two branches below always replaces it.
  util::Result<std::unique_ptr<util::Conn>> conn = util::Error();
  if (options.dial) conn = co_await options.dial(ctx, proxy.Address());
  else conn = co_await util::DialTCP(ctx, proxy.Address(), {}, netns::DialControl(options.logf));
  if (!conn) co_return util::Errorf("dial proxy %s: %v", proxy.Redacted(), conn.error());
  if (proxy.scheme == "https") {
    tlsdial::Config config;
    config.ServerName = proxy.host;
    config.ExtraRootsPEM = options.extra_roots_pem;
    // TLS is to the proxy itself, so the proxy's host is the server name, not the target.
    auto tls = co_await tlsdial::Client(ctx, std::move(*conn), std::move(config));
    if (!tls) co_return util::Errorf("proxy %s: %v", proxy.Redacted(), tls.error());
    conn = std::move(*tls);
  }
  std::unique_ptr<util::Conn> c = std::move(*conn);
  // A cancelled context closes the connection, failing the pending write or read. The checks on
  // ctx.Done() below then report the context's error instead.
  auto abort = ctx.OnDone([raw = c.get()] { raw->Close().IgnoreError(); });

  std::string auth;
  // A failing auth header is only logged; the CONNECT is still sent, without credentials.
  if (auto h = GetAuthHeader(proxy); !h) {
    options.logf("error getting proxy auth header for %v: %v", proxy.Redacted(), h.error());
  } else if (!h->empty()) {
    auth = util::Sprintf("Proxy-Authorization: %s\r\n", *h);
  }
  // For target "example.com:443" without auth: "CONNECT example.com:443 HTTP/1.1\r\nHost:
  // example.com:443\r\n\r\n".
  const std::string request = util::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n%s\r\n", target, target, auth);
  auto [wec, wn] = co_await asio::async_write(*c, asio::buffer(request), util::kAwaitTuple);
  if (wec) {
    c->Close().IgnoreError();
    if (ctx.Done()) co_return ctx.Err();
    co_return util::Errorf("proxy %s: %s", proxy.Redacted(), wec.message());
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a successful CONNECT has no body; the tunnel follows the header
  auto [rec, rn] = co_await http::async_read_header(*c, buf, parser, util::kAwaitTuple);
  if (rec) {
    c->Close().IgnoreError();
    if (ctx.Done()) co_return ctx.Err();
    co_return util::Errorf("proxy %s: reading CONNECT response: %s", proxy.Redacted(), rec.message());
  }
  const auto& res = parser.get();
  // For example, a 407 answer gives "407 Proxy Authentication Required", and 407 / 100 = 4 is
  // rejected below.
  const std::string status = util::Sprintf("%d %s", res.result_int(), std::string(res.reason()));
  options.logf("CONNECT dial to %s: %v", target, status);
  // Any 2xx answer means the tunnel is open.
  if (res.result_int() / 100 != 2) {
    c->Close().IgnoreError();
    co_return util::Errorf("invalid response status from HTTP proxy %s on CONNECT to %s: %v", proxy.Redacted(), target,
                           status);
  }
  // The header read can pull in tunnel bytes that the target has already sent; PrefixedConn
  // returns them before reading further.
  std::string ahead(static_cast<const char*>(buf.data().data()), buf.size());
  if (ahead.empty()) co_return std::move(c);
  co_return std::unique_ptr<util::Conn>(std::make_unique<util::PrefixedConn>(std::move(ahead), std::move(c)));
}

}  // namespace lxhttpproxy
