/*
 * Serves one accepted connection with a single request handler, in HTTP/1.1 or, when the options
 * allow it, in HTTP/2 for clients whose first bytes are the HTTP/2 connection preface.
 * ServeHTTPConn first peeks at those bytes and puts them back in front of the connection with a
 * PrefixedConn. It then hands the connection to either the HTTP/1.1 loop or the HTTP/2 server,
 * which runs ServeStream for each stream. Both paths turn the request into an HTTPRequest, call
 * the handler and write its HTTPResponse back. HEAD gets the length a GET's body would have, but
 * no body.
 */
#include "ipn/ipnlocal/peerapi_http.h"

#include <array>
#include <cctype>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "util/http2/http2.h"
#include "util/prefixconn.h"

namespace ipnlocal {

namespace {

namespace http = boost::beast::http;

constexpr std::string_view kHTTP2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Reads just enough of the connection to tell whether the client speaks
// HTTP/2 with prior knowledge: the bytes read, and whether they are the
// preface. A read error leaves the bytes read so far.
asio::awaitable<std::pair<std::string, bool>> PeekPreface(util::Context ctx, util::Conn& conn,
                                                          std::chrono::steady_clock::duration timeout) {
  std::string got;
  std::array<char, kHTTP2Preface.size()> buf;
  util::Context reading = ctx.WithTimeout(timeout);
  // Each read asks only for the bytes still missing from the preface, so nothing past it is
  // consumed. Whatever was read is replayed later through PrefixedConn.
  while (got.size() < kHTTP2Preface.size()) {
    util::CancelScope scope(reading);
    auto [ec, n] = co_await conn.async_read_some(asio::buffer(buf.data(), kHTTP2Preface.size() - got.size()),
                                                 scope.token());
    got.append(buf.data(), n);
    // The mismatch test comes before the error test, so a client that opens with, say, "GET" is
    // told apart after its first read instead of waiting out the timeout. A read error after a
    // matching partial prefix still counts as not HTTP/2.
    if (!kHTTP2Preface.starts_with(got)) co_return std::make_pair(std::move(got), false);
    if (ec) co_return std::make_pair(std::move(got), false);
  }
  co_return std::make_pair(std::move(got), true);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EqualLower(std::string_view name, std::string_view lower) { return Lower(std::string(name)) == lower; }

// One HTTP/2 request; its parameters live in the coroutine frame, so the
// stream may outlive the function that started it.
asio::awaitable<void> ServeStream(HTTPHandlerFunc handler, size_t body_limit, std::shared_ptr<http2::ServerStream> s) {
  HTTPRequest req;
  req.method = s->method;
  req.target = s->path;
  // The HTTP/2 authority is passed on as a Host header, so the handler checks hosts the same way
  // for both versions.
  if (!s->authority.empty()) req.headers.emplace_back("Host", s->authority);
  for (const auto& h : s->headers) req.headers.push_back(h);
  auto body = co_await s->body().ReadAll(s->context(), body_limit);
  // ReadAll gives nothing once the body passes body_limit. The stream then gets 413 and the
  // handler never runs.
  if (!body) {
    s->Reply(413, {{"content-type", "text/plain; charset=utf-8"}}, "request body too large\n");
    co_return;
  }
  req.body = std::move(*body);
  // Taken before req is moved into the handler.
  const bool head = req.method == "HEAD";
  HTTPResponse res = co_await handler(s->context(), std::move(req));
  http2::Headers headers;
  for (auto& [k, v] : res.headers) {
    // The length is the body's, written by the stream itself.
    if (EqualLower(k, "content-length")) continue;
    // HTTP/2 requires lower-case header names, so X-Method, for example, goes out as x-method.
    headers.emplace_back(Lower(k), v);
  }
  if (!head) {
    s->Reply(res.status, std::move(headers), std::move(res.body));
    co_return;
  }
  // HEAD: the length a GET would get, and no body.
  headers.emplace_back("content-length", std::to_string(res.body.size()));
  s->Respond(res.status, std::move(headers));
  s->Finish();
}

asio::awaitable<void> ServeHTTP2(util::Context ctx, std::unique_ptr<util::Conn> conn, HTTPHandlerFunc handler,
                                 size_t body_limit, std::chrono::steady_clock::duration idle) {
  http2::Handler on_stream = [handler, body_limit](std::shared_ptr<http2::ServerStream> s) {
    return ServeStream(handler, body_limit, std::move(s));
  };
  (void)co_await http2::Serve(ctx, std::move(conn), std::move(on_stream), http2::ServeOptions{.IdleTimeout = idle});
}

asio::awaitable<void> ServeHTTP1(util::Context ctx, util::Conn& conn, const HTTPHandlerFunc& handler,
                                 const ServeHTTPOptions& opts) {
  boost::beast::flat_buffer buf;
  // Each pass uses a fresh parser and a fresh ReadTimeout, so every request gets its own time
  // limit rather than sharing one for the whole connection.
  while (!ctx.Done()) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(opts.BodyLimit);
    util::Context reading = ctx.WithTimeout(opts.ReadTimeout);
    util::CancelScope scope(reading);
    auto [ec, n] = co_await http::async_read(conn, buf, parser, scope.token());
    if (ec == http::error::body_limit) {
      http::response<http::string_body> res{http::status::payload_too_large, 11};
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "request body too large\n";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(conn, res, util::kAwaitTuple);
      co_return;
    }
    // Any other read error ends the loop without an answer; this includes the timeout and the peer
    // closing.
    if (ec) co_return;
    auto& msg = parser.get();
    HTTPRequest req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& f : msg) req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    req.body = std::move(msg.body());
    // SingleExchange closes after the first answer even when the client asked to keep the
    // connection.
    const bool keep_alive = msg.keep_alive() && !opts.SingleExchange;
    const unsigned version = msg.version();
    const bool head = msg.method() == http::verb::head;

    HTTPResponse answer = co_await handler(ctx, std::move(req));
    // The answer reuses the request's HTTP version number, e.g. 11 for HTTP/1.1.
    http::response<http::string_body> res{static_cast<http::status>(answer.status), version};
    for (auto& [k, v] : answer.headers) res.insert(k, v);
    res.body() = std::move(answer.body);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    if (head) res.body().clear();  // Content-Length still tells the size of the body a GET would get
    auto [wec, wn] = co_await http::async_write(conn, res, util::kAwaitTuple);
    if (wec || !keep_alive) co_return;
  }
}

}  // namespace

asio::awaitable<void> ServeHTTPConn(util::Context ctx, std::unique_ptr<util::Conn> conn, HTTPHandlerFunc handler,
                                    ServeHTTPOptions opts) {
  if (opts.AllowHTTP2) {
    auto [prefix, is_http2] = co_await PeekPreface(ctx, *conn, opts.ReadTimeout);
    // The connection is wrapped whether or not the bytes were the preface, so the HTTP/1.1 parser
    // or the HTTP/2 server reads them again as the start of the stream.
    conn = std::make_unique<util::PrefixedConn>(std::move(prefix), std::move(conn));
    if (is_http2) {
      co_await ServeHTTP2(ctx, std::move(conn), std::move(handler), opts.BodyLimit, opts.ReadTimeout);
      co_return;
    }
  }
  co_await ServeHTTP1(ctx, *conn, handler, opts);
  conn->Close().IgnoreError();
}

}  // namespace ipnlocal
