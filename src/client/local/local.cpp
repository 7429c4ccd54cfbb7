/*
 * Client sends one HTTP/1.1 request per connection obtained from the dial function, reads the
 * whole answer and closes the connection; Status, StatusWithoutPeers and SetServeConfig are built
 * on Send and turn any non-200 answer into an error through ErrorFromAnswer. WatchIPNBus instead
 * keeps its connection: it reads only the response header, then hands the connection and any body
 * bytes already read to an IPNBusWatcher. IPNBusWatcher::Next decodes the chunked transfer
 * encoding itself and returns one notification per newline-terminated body line. The watcher's
 * chunked_ and pending_ buffers carry partial data from one Next call to the next, so calls on one
 * watcher must not overlap.
 */
#include "client/local/local.h"

#include <boost/beast/http.hpp>

#include "ipn/notify_json.h"
#include "util/format.h"
#include "util/json.h"
#include "util/strings.h"

namespace local {

namespace {

namespace http = boost::beast::http;
// Sent as the Host header of every request, whatever the dial function actually connects to.
constexpr const char* kHost = "local-lanternixd.sock";

// An error for an answer that is not the expected one.
util::Error ErrorFromAnswer(int status, const std::string& reason, const std::string& body) {
  // The trimmed body is the detail in every error built here except the JSON "error" case.
  std::string message(util::TrimSpace(body));
  // 403 and 412 wrap the shared sentinels, so callers can test the result with
  // Is(ErrAccessDenied()) or Is(ErrPreconditionsFailed()) however the body reads.
  if (status == 403) return util::Error::Wrap("access denied: " + message, ErrAccessDenied());
  if (status == 412) return util::Error::Wrap("preconditions failed: " + message, ErrPreconditionsFailed());
  // A JSON object body with a string "error" member yields that string alone, e.g.
  // {"error":"boom"} gives "boom" with no status.
  if (auto j = util::json::Parse(body); j && j->is_object()) {
    if (const auto* e = j->as_object().if_contains("error"); e && e->is_string()) return util::Error::New(std::string(e->as_string()));
  }
  // Fallback, e.g. status 500, reason "Internal Server Error", body "oops\n" gives "500 Internal
  // Server Error: oops".
  return util::Errorf("%d %s: %s", status, reason, message);
}

http::request<http::string_body> MakeRequest(http::verb method, const std::string& path, std::string body,
                                             const std::string& if_match) {
  // 11 is HTTP/1.1 in Beast's version encoding.
  http::request<http::string_body> req{method, path, 11};
  req.set(http::field::host, kHost);
  req.set("Lanternix-Cap", "148");
  // An empty tag sends no If-Match, and an empty body sends no Content-Type.
  if (!if_match.empty()) req.set(http::field::if_match, if_match);
  if (!body.empty()) req.set(http::field::content_type, "application/json");
  req.body() = std::move(body);
  // Sets Content-Length from the body, so the server knows where the request ends.
  req.prepare_payload();
  return req;
}

}  // namespace

// Function-local statics give one shared instance each, so the error wrapped in ErrorFromAnswer
// and the one callers pass to Is() are the same object.
const util::Error& ErrAccessDenied() {
  static const util::Error e = util::Error::New("access denied");
  return e;
}
const util::Error& ErrPreconditionsFailed() {
  static const util::Error e = util::Error::New("preconditions failed");
  return e;
}

asio::awaitable<util::Result<Client::Reply>> Client::Send(util::Context ctx, std::string method, std::string path,
                                                          std::string body, std::string if_match) {
  auto conn = co_await dial_(ctx);
  if (!conn) co_return util::Errorf("Failed to connect to local Lanternix daemon for %s; %s Error: %w", path,
                                    "not running?", conn.error());
  auto req = MakeRequest(http::string_to_verb(method), path, std::move(body), if_match);
  util::CancelScope scope(ctx);
  auto [wec, wn] = co_await http::async_write(**conn, req, scope.token());
  // If the write failed after the context ended, the context's error is returned instead of the
  // I/O error, so callers see cancellation as such.
  if (wec) co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(wec, wec.message());
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // 64 << 20 is 64 MiB; a larger body makes the read fail.
  parser.body_limit(64 << 20);
  auto [rec, rn] = co_await http::async_read(**conn, buf, parser, scope.token());
  (*conn)->Close().IgnoreError();
  if (rec) co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(rec, rec.message());
  auto& res = parser.get();
  // The result holds the raw status, reason and body; judging the status is left to the caller.
  co_return Reply{static_cast<int>(res.result_int()), std::string(res.reason()), std::move(res.body())};
}

asio::awaitable<util::Result<ipnstate::Status>> Client::GetStatus(util::Context ctx, std::string path) {
  auto reply = co_await Send(ctx, "GET", std::move(path), {}, {});
  if (!reply) co_return reply.error();
  // Only 200 is parsed as a status; any other answer becomes an error from its status and body.
  if (reply->status != 200) co_return ErrorFromAnswer(reply->status, reply->reason, reply->body);
  co_return ipnstate::ParseStatus(reply->body);
}

asio::awaitable<util::Result<ipnstate::Status>> Client::Status(util::Context ctx) {
  return GetStatus(std::move(ctx), "/localapi/v0/status");
}

asio::awaitable<util::Result<ipnstate::Status>> Client::StatusWithoutPeers(util::Context ctx) {
  // With peers=false the returned status has no Peer map at all, not an empty one.
  return GetStatus(std::move(ctx), "/localapi/v0/status?peers=false");
}

asio::awaitable<util::Error> Client::SetServeConfig(util::Context ctx, std::string json, std::string etag) {
  auto reply = co_await Send(ctx, "POST", "/localapi/v0/serve-config", std::move(json), std::move(etag));
  // Both failures are wrapped with %w, so a 412 still satisfies Is(ErrPreconditionsFailed())
  // through the added prefix.
  if (!reply) co_return util::Errorf("sending serve config: %w", reply.error());
  if (reply->status != 200)
    co_return util::Errorf("sending serve config: %w", ErrorFromAnswer(reply->status, reply->reason, reply->body));
  // An empty Error means the configuration was accepted.
  co_return util::Error();
}

asio::awaitable<util::Result<std::unique_ptr<IPNBusWatcher>>> Client::WatchIPNBus(util::Context ctx,
                                                                                 ipn::NotifyWatchOpt mask) {
  // The mask goes as a decimal number in the query.
  const std::string path = "/localapi/v0/watch-ipn-bus?mask=" + std::to_string(mask);
  auto conn = co_await dial_(ctx);
  if (!conn) co_return util::Errorf("Failed to connect to local Lanternix daemon for %s; %s Error: %w", path,
                                    "not running?", conn.error());
  auto req = MakeRequest(http::verb::get, path, {}, {});
  util::CancelScope scope(ctx);
  auto [wec, wn] = co_await http::async_write(**conn, req, scope.token());
  if (wec) co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(wec, wec.message());
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the body is read by the watcher as it streams
  // This read may take more bytes than the header; those are the start of the chunked body and
  // stay in buf.
  auto [rec, rn] = co_await http::async_read_header(**conn, buf, parser, scope.token());
  if (rec) co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(rec, rec.message());
  // On a non-200 answer the connection is closed and only the status and reason are reported,
  // never the body.
  if (parser.get().result_int() != 200) {
    (*conn)->Close().IgnoreError();
    co_return util::Errorf("%d %s", parser.get().result_int(), std::string(parser.get().reason()));
  }
  // On success the watcher owns the connection, and the bytes buffered past the header become its
  // first raw input.
  co_return std::make_unique<IPNBusWatcher>(std::move(*conn), std::move(buf));
}

// Copies the buffer's readable bytes into chunked_, so Next decodes them before reading from the
// connection.
IPNBusWatcher::IPNBusWatcher(std::unique_ptr<util::Conn> conn, boost::beast::flat_buffer buffered)
    : conn_(std::move(conn)),
      chunked_(static_cast<const char*>(buffered.data().data()), buffered.size()) {}

// Closes the connection but keeps it, so later Next calls fail on reads; the destructor calls this
// too.
void IPNBusWatcher::Close() {
  if (conn_) conn_->Close().IgnoreError();
}

// Each pass decodes every complete chunk into pending_, returns the first complete line if there
// is one, and otherwise reads more from the connection and tries again.
asio::awaitable<util::Result<ipn::Notify>> IPNBusWatcher::Next(util::Context ctx) {
  for (;;) {
    // Decode whole chunks ("<hex size>\r\n<data>\r\n") into the body text.
    for (;;) {
      auto eol = chunked_.find("\r\n");
      if (eol == std::string::npos) break;
      size_t size = 0;
      // E.g. chunked_ = "5\r\nhello\r\n": eol is 1, size 5, and 1+2+5+2 = 10 bytes are needed; all
      // 10 are there, so "hello" moves to pending_ and those 10 bytes are erased. Parsing stops at
      // the first non-hex character, so anything after the digits on the size line is ignored.
      auto r = std::from_chars(chunked_.data(), chunked_.data() + eol, size, 16);
      if (r.ec != std::errc()) co_return util::Error::New("watch-ipn-bus: malformed chunked body");
      // A zero-size chunk is the last one and ends the stream with ErrEOF.
      if (size == 0) co_return util::ErrEOF();
      // A chunk whose data and trailing CRLF have not all arrived waits for more bytes.
      if (chunked_.size() < eol + 2 + size + 2) break;
      pending_.append(chunked_, eol + 2, size);
      chunked_.erase(0, eol + 2 + size + 2);
    }
    // One line per call; further complete lines stay in pending_ for later calls.
    if (auto nl = pending_.find('\n'); nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      auto n = ipn::ParseNotify(line);
      // A parse failure after the context ended is reported as the context's error.
      if (!n && ctx.Done()) co_return ctx.Err();
      co_return n;
    }
    // Reads up to 16 KiB at a time, appended raw to chunked_ for the next decoding pass.
    char buf[16 << 10];
    util::CancelScope scope(ctx);
    auto [ec, got] = co_await conn_->async_read_some(asio::buffer(buf), scope.token());
    if (ec) {
      if (ctx.Done()) co_return ctx.Err();
      // A clean end of stream becomes ErrEOF; other read errors keep their code.
      co_return ec == asio::error::eof ? util::ErrEOF() : util::Error::FromCode(ec, ec.message());
    }
    chunked_.append(buf, got);
  }
}

}  // namespace local
