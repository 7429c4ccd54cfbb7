// Answers to the server's ping requests: plain reachability checks and
// control-to-node requests carried inside them.
#include <sstream>

#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "control/controlclient/direct.h"
#include "control/controlclient/duration.h"
#include "util/format.h"

namespace controlclient {

namespace {

namespace http = boost::beast::http;
using namespace std::chrono;

// The path and query of a URL, for a request over the control channel.
std::string RequestTarget(const std::string& url) {
  auto u = boost::urls::parse_uri_reference(url);
  if (!u) return url;
  std::string target(u->encoded_target());
  return target.empty() ? "/" : target;
}

}  // namespace

util::Result<C2NRequest> ParseC2NRequest(std::string_view wire) {
  http::request_parser<http::string_body> parser;
  // Eager parsing reads the header and the body in the one put call, since the whole request is
  // already in memory.
  parser.eager(true);
  boost::system::error_code ec;
  size_t used = parser.put(boost::asio::buffer(wire.data(), wire.size()), ec);
  if (!ec && !parser.is_done()) {
    // A request without a body ends with its header; tell the parser so.
    parser.put_eof(ec);
  }
  if (ec) return util::Errorf("%s", ec.message());
  if (!parser.is_done() || used > wire.size()) return util::Error::New("incomplete request");
  auto& req = parser.get();
  C2NRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  // Header fields are copied in the order received, repeated names included.
  for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(req.body());
  return out;
}

std::string C2NResponseWire(const C2NResponse& response) {
  http::response<http::string_body> res;
  // The response is HTTP/1.1, and prepare_payload sets Content-Length from the body before the
  // response is written out as text.
  res.version(11);
  res.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers) res.set(name, value);
  res.body() = response.body;
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  return out.str();
}

asio::awaitable<void> Direct::AnswerPing(lantcfg::PingRequest ping) {
  if (ping.URL.empty()) {
    logf_("invalid PingRequest with no URL");
    co_return;
  }
  // A c2n ping always goes back over noise, whatever URLIsNoise says. Without a noise client the
  // ping is dropped before any work is done.
  const bool noise = ping.URLIsNoise || ping.Types == "c2n";
  if (noise) {
    auto nc = NoiseClient();
    if (!nc) {
      logf_("failed to get noise client for ping request: %v", nc.error());
      co_return;
    }
  }
  if (ping.Types.empty()) {
    co_await AnswerHeadPing(ping.URL, noise, ping.Log);
    co_return;
  }
  if (ping.Types == "c2n") {
    co_await AnswerC2NPing(std::move(ping));
    co_return;
  }
  // Typed pings (ICMP, in-band, peer API, discovery) need the data plane,
  // which does not answer them yet.
  std::string_view types = ping.Types;
  // Each comma-separated type is logged on its own, so "a,b" gives two log lines.
  while (!types.empty()) {
    size_t comma = types.find(',');
    std::string_view t = types.substr(0, comma);
    logf_("unsupported ping request type: %q", t);
    if (comma == std::string_view::npos) break;
    types.remove_prefix(comma + 1);
  }
}

asio::awaitable<void> Direct::AnswerHeadPing(std::string url, bool noise, bool log) {
  const auto start = steady_clock::now();
  // Each HEAD ping gets 15 seconds. Only failures are logged unless the ping asks for logging.
  util::Context ctx = ctx_.WithTimeout(seconds(15));
  if (log) logf_("answerHeadPing: sending HEAD ping to %v ...", url);
  util::Error err;
  if (noise) {
    http2::Request req;
    req.method = "HEAD";
    // The request goes over the noise channel, so only the URL's path and query are used.
    req.path = RequestTarget(url);
    auto res = co_await DoNoiseRequest(ctx, std::move(req));
    if (!res) err = res.error();
  } else {
    auto res = co_await httpc_.Do(ctx, "HEAD", url);
    if (!res) err = res.error();
  }
  // Cancelling releases the timeout once the request has finished.
  ctx.Cancel();
  if (err) {
    logf_("answerHeadPing error: %v to %v (after %v)", err, url, steady_clock::now() - start);
  } else if (log) {
    logf_("answerHeadPing complete to %v (after %v)", url, steady_clock::now() - start);
  }
}

asio::awaitable<void> Direct::AnswerC2NPing(lantcfg::PingRequest ping) {
  const auto start = steady_clock::now();
  std::string_view wire(reinterpret_cast<const char*>(ping.Payload.data()), ping.Payload.size());
  auto request = ParseC2NRequest(wire);
  if (!request) {
    logf_("answerC2NPing: ReadRequest: %v", request.error());
    co_return;
  }
  if (ping.Log) logf_("answerC2NPing: got c2n request for %v ...", request->target);
  if (!opts_.C2NHandler) {
    logf_("answerC2NPing: c2nHandler not defined");
    co_return;
  }
  nanoseconds handler_timeout = seconds(60);
  // The server may set the handler's time budget with a Go-style duration such as "30s". A value
  // that does not parse drops the whole request without an answer.
  if (std::string t = http2::HeaderValue(request->headers, "C2n-Handler-Timeout"); !t.empty()) {
    auto d = ParseDuration(t);
    if (!d) {
      logf_("answerC2NPing: bad C2n-Handler-Timeout %q: %v", t, d.error());
      co_return;
    }
    handler_timeout = *d;
  }
  util::Context handler_ctx = ctx_.WithTimeout(duration_cast<util::Context::Clock::duration>(handler_timeout));
  // The handler's context is cancelled as soon as the handler returns. Posting the answer gets a
  // fresh 60-second context, so a slow handler does not use up the upload's time.
  C2NResponse response = co_await opts_.C2NHandler(handler_ctx, std::move(*request));
  handler_ctx.Cancel();

  util::Context ctx = ctx_.WithTimeout(seconds(60));
  if (ping.Log) logf_("answerC2NPing: sending POST ping to %v ...", ping.URL);
  http2::Request req;
  req.method = "POST";
  req.path = RequestTarget(ping.URL);
  // The answer is sent as raw HTTP/1.1 response text in the POST body.
  req.body = C2NResponseWire(response);
  auto res = co_await DoNoiseRequest(ctx, std::move(req));
  util::Error err = res ? util::Error() : res.error();
  // A reply outside 2xx, such as 404, counts as an error even though the request itself went
  // through.
  if (res && (*res)->status / 100 != 2) err = util::Errorf("http status %d", (*res)->status);
  ctx.Cancel();
  if (err) {
    logf_("answerC2NPing error: %v to %v (after %v)", err, ping.URL, steady_clock::now() - start);
  } else if (ping.Log) {
    logf_("answerC2NPing complete to %v (after %v)", ping.URL, steady_clock::now() - start);
  }
}

}  // namespace controlclient
