// The HTTPS latency fallback: when no STUN answer comes back (UDP blocked),
// the time of one HTTP round trip to a region's relay stands in for its
// latency.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/netcheck/netcheck.h"
#include "util/context.h"
#include "util/format.h"
#include "util/hostport.h"
#include "zeze/zezehttp/client.h"

namespace netcheck {

namespace http = boost::beast::http;

asio::awaitable<util::Result<HTTPSLatency>> MeasureHTTPSLatency(util::Context ctx, const lantcfg::ZEZERegion& region,
                                                                const std::string& extraRootsPEM) {
  // The client is built with an empty node private key and a default logger; its region source
  // always returns the single region being measured.
  zezehttp::Client dc(ctx.executor(), key::NodePrivate(), util::Logf(),
                      [region]() -> std::optional<lantcfg::ZEZERegion> { return region; });
  dc.TLSExtraRootsPEM = extraRootsPEM;
  auto dialed = co_await dc.DialRegionTLS(ctx, region);
  // The client is closed right after dialing; only the dialed connection is used from here on.
  dc.Close().IgnoreError();
  if (!dialed) co_return dialed.error();
  std::unique_ptr<util::Conn> conn = std::move(dialed->conn);
  // The host part of the peer address is parsed so the result can carry the address reached, which
  // callers use to tell IPv4 from IPv6.
  const auto remote = util::SplitHostPort(conn->RemoteAddr());
  auto addr = remote ? util::netip::Addr::Parse(remote->host) : util::netip::Addr::Parse("");
  if (!addr) co_return util::Errorf("no unexpected RemoteAddr %#v", conn->RemoteAddr());
  // The context's end aborts the exchange.
  auto stop = ctx.OnDone([c = conn.get()] { c->Close().IgnoreError(); });

  // The clock starts after dial and TLS setup, so the latency covers one HTTP request and response
  // header only.
  const auto start = std::chrono::steady_clock::now();
  http::request<http::empty_body> req{http::verb::get, "/zeze/latency-check", 11};
  req.set(http::field::host, dialed->node.HostName);
  // Connection: close asks the server to end the connection after this single exchange.
  req.set(http::field::connection, "close");
  auto [wec, wn] = co_await http::async_write(*conn, req, util::kAwaitTuple);
  if (wec) co_return util::Error::FromCode(wec, wec.message());
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(8192);
  auto [hec, hn] = co_await http::async_read_header(*conn, buf, parser, util::kAwaitTuple);
  if (hec) co_return util::Error::FromCode(hec, hec.message());
  // Latency is taken as soon as the response header arrives, before the status or the body is
  // examined.
  const auto latency = std::chrono::steady_clock::now() - start;
  const auto& res = parser.get();
  // Any status above 299 is an error, with the number and reason phrase in the message.
  if (res.result_int() > 299) {
    co_return util::Errorf("unexpected status code: %d (%s)", res.result_int(),
                           util::Sprintf("%d %s", res.result_int(), std::string(res.reason())));
  }
  // The body matters not; at most 8 KiB of it is read.
  co_await http::async_read(*conn, buf, parser, util::kAwaitTuple);
  conn->Close().IgnoreError();
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so the caller's family check sees it
  // as IPv4.
  co_return HTTPSLatency{std::chrono::duration_cast<Duration>(latency), addr->Unmap()};
}

}  // namespace netcheck
