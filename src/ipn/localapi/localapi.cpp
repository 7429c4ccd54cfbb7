/*
 * Serves HTTP/1.1 requests against a Backend: ServeHTTP reads one request at a time, Route checks
 * access and dispatches by path, and WriteAnswer sends the result with the common headers. Route
 * requires a backend, an allowed Host with no Referer or Origin and, when a password is set, a
 * matching basic-auth password. It then serves the status, a notification watch or a serve-config
 * POST. A watch writes its own chunked answer through WatchBus and ends the connection. Serve
 * spawns a detached ServeHTTP per accepted connection, each holding the shared options.
 */
#include "ipn/localapi/localapi.h"

#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <openssl/crypto.h>

#include "ipn/notify_json.h"
#include "util/format.h"
#include "util/json.h"

namespace localapi {

namespace {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;

// Sent on every answer: the response may load nothing, run no script and not be framed.
const char* kCSP = "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
                   "script-src-attr 'none'";

// An answer not yet written; by default 200 with plain text.
struct Answer {
  http::status status = http::status::ok;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
};

// Short answers get a trailing newline, so "bad mask" goes out as "bad mask\n".
Answer Text(http::status s, std::string text) { return {s, "text/plain; charset=utf-8", std::move(text) + "\n"}; }

void SetCommonHeaders(http::fields& f, const Options& opts) {
  f.set("Lanternix-Version", opts.Version);
  f.set("Lanternix-Cap", "148");
  f.set("Content-Security-Policy", kCSP);
  f.set("X-Frame-Options", "DENY");
  f.set("X-Content-Type-Options", "nosniff");
}

// A request carrying Referer or Origin, as browsers send, is refused. An empty Host or the
// in-memory socket name is accepted. Loopback names are accepted only when a password is set, with
// any port: "localhost:41112" is cut to "localhost". Every other host is refused.
bool HostAllowed(const Request& req, const Options& opts) {
  if (req.find(http::field::referer) != req.end() || req.find(http::field::origin) != req.end()) return false;
  std::string host(req[http::field::host]);
  if (host.empty() || host == kLocalHost) return true;
  if (!opts.RequiredPassword.empty()) {
    auto colon = host.rfind(':');
    std::string name = colon == std::string::npos ? host : host.substr(0, colon);
    return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
  }
  return false;
}

// The password of a basic authorization header, or nothing.
std::optional<std::string> BasicPassword(const Request& req) {
  std::string auth(req[http::field::authorization]);
  // The scheme must match exactly, with one space. The user name before the first colon is
  // ignored, so the password may itself contain colons.
  if (auth.rfind("Basic ", 0) != 0) return std::nullopt;
  auto decoded = util::json::Base64Decode(auth.substr(6));
  if (!decoded) return std::nullopt;
  std::string pair(decoded->begin(), decoded->end());
  auto colon = pair.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return pair.substr(colon + 1);
}

// A missing parameter, an empty value or an unknown spelling such as "yes" all give the fallback.
bool QueryBool(const boost::urls::url_view& url, std::string_view name, bool fallback) {
  auto it = url.params().find(name);
  if (it == url.params().end()) return fallback;
  std::string v((*it).value);
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return fallback;
}

// Keep-alive mirrors the request, and prepare_payload sets Content-Length from the body. False on
// a failed write tells ServeHTTP to close.
asio::awaitable<bool> WriteAnswer(util::Conn& conn, const Options& opts, const Request& req, Answer a) {
  http::response<http::string_body> res{a.status, req.version()};
  SetCommonHeaders(res, opts);
  res.set(http::field::content_type, a.content_type);
  res.body() = std::move(a.body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(conn, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

// Streams notifications as JSON lines in a chunked answer until the watch
// ends or a write fails.
asio::awaitable<void> WatchBus(util::Context ctx, util::Conn& conn, const Options& opts, const Request& req,
                               ipn::NotifyWatchOpt mask) {
  // Only the chunked header goes out here; each notification then follows as its own chunk.
  http::response<http::empty_body> res{http::status::ok, req.version()};
  SetCommonHeaders(res, opts);
  res.set(http::field::content_type, "application/json");
  res.chunked(true);
  http::response_serializer<http::empty_body> head(res);
  auto [hec, hn] = co_await http::async_write_header(conn, head, asio::as_tuple(asio::use_awaitable));
  // If the header can't be written, the backend is never asked to watch.
  if (hec) co_return;
  // A child context that the send callback cancels on a failed write, so the backend's watch stops
  // as well.
  util::Context watch = ctx.WithCancel();
  // Named, not a temporary in the call: the coroutine keeps its own copy.
  std::function<asio::awaitable<bool>(const ipn::Notify&)> send =
      [&conn, &opts, watch](const ipn::Notify& n) -> asio::awaitable<bool> {
    std::string line = ipn::MarshalNotify(n) + "\n";
    auto [ec, written] =
        co_await asio::async_write(conn, http::make_chunk(asio::buffer(line)), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Broken pipe, abort and EOF are how a watcher normally goes away, so only other errors are
      // logged.
      if (ec != asio::error::broken_pipe && ec != asio::error::operation_aborted && ec != asio::error::eof)
        opts.Logf("json.Encode: %v", ec.message());
      watch.Cancel();
      co_return false;
    }
    co_return true;
  };
  co_await opts.Backend->WatchNotifications(watch, mask, std::move(send));
  // The final empty chunk is attempted even after a failed send; its result is ignored because
  // ServeHTTP closes the connection next.
  co_await asio::async_write(conn, http::make_chunk_last(), asio::as_tuple(asio::use_awaitable));
}

// The answer for one request; a watch streams its own answer and returns nothing.
asio::awaitable<std::optional<Answer>> Route(util::Context ctx, util::Conn& conn, const Options& opts,
                                             const Request& req) {
  if (!opts.Backend) co_return Text(http::status::internal_server_error, "server has no local backend");
  if (!HostAllowed(req, opts)) co_return Text(http::status::forbidden, "invalid localapi request");
  if (!opts.RequiredPassword.empty()) {
    auto pass = BasicPassword(req);
    if (!pass) co_return Text(http::status::unauthorized, "auth required");
    // Lengths are compared first, then the bytes with CRYPTO_memcmp, whose running time doesn't
    // depend on where they differ.
    if (pass->size() != opts.RequiredPassword.size() ||
        CRYPTO_memcmp(pass->data(), opts.RequiredPassword.data(), pass->size()) != 0)
      co_return Text(http::status::forbidden, "bad password");
  }
  auto url = boost::urls::parse_origin_form(req.target());
  if (!url) co_return Text(http::status::bad_request, "bad request target");
  const std::string path(url->path());
  const auto method = req.method();
  // Plain reads are not logged; any other method is logged with its path before routing.
  if (method != http::verb::get && method != http::verb::head && method != http::verb::options)
    opts.Logf("localapi: [%s] %s", std::string(req.method_string()), path);
  if (path == "/") co_return Answer{http::status::ok, "text/plain; charset=utf-8", "lanternixd\n"};
  const std::string prefix = "/localapi/v0/";
  // Paths outside /localapi/v0/ get the plain 404, as do unknown names below it.
  if (path.rfind(prefix, 0) != 0) co_return Text(http::status::not_found, "404 page not found");
  const std::string name = path.substr(prefix.size());

  if (name == "status") {
    if (!opts.PermitRead) co_return Text(http::status::forbidden, "status access denied");
    // peers defaults to true; only an explicit false such as ?peers=false asks the backend for a
    // status without peers.
    const bool peers = QueryBool(*url, "peers", true);
    co_return Answer{http::status::ok, "application/json", ipnstate::MarshalStatus(opts.Backend->Status(peers)) + "\n"};
  }
  if (name == "watch-ipn-bus") {
    if (!opts.PermitRead) co_return Text(http::status::forbidden, "watch ipn bus access denied");
    ipn::NotifyWatchOpt mask = 0;
    // mask must be a whole decimal uint64: "16384" asks for NotifyInitialStatus, while "", "12x"
    // or "-1" is answered with bad mask.
    if (auto it = url->params().find("mask"); it != url->params().end()) {
      std::string v((*it).value);
      auto r = std::from_chars(v.data(), v.data() + v.size(), mask);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size()) co_return Text(http::status::bad_request, "bad mask");
    }
    // The in-process-only bit is refused here before the general refusals are checked.
    if (mask & ipn::NotifyInProcessNoDisconnect)
      co_return Text(http::status::bad_request,
                     "NotifyInProcessNoDisconnect is only valid for in-process IPN bus subscribers");
    if (auto refusal = ipn::NotifyWatchOptRefusal(mask); !refusal.empty())
      co_return Text(http::status::bad_request, std::string(refusal));
    // The watch holds the connection until it ends; nullopt tells ServeHTTP not to write another
    // answer.
    co_await WatchBus(ctx, conn, opts, req, mask);
    co_return std::nullopt;
  }
  if (name == "serve-config") {
    if (method != http::verb::post) co_return Text(http::status::method_not_allowed, "POST required");
    if (!opts.PermitWrite) co_return Text(http::status::forbidden, "serve config denied");
    // The body is parsed only to answer malformed JSON with 400; the backend receives the raw
    // text.
    auto parsed = util::json::Parse(req.body());
    if (!parsed) co_return Text(http::status::bad_request, util::Errorf("decoding config: %w", parsed.error()).Message());
    // A missing If-Match header gives an empty string, which per the Backend contract means no
    // precondition.
    util::Error err = opts.Backend->SetServeConfig(req.body(), std::string(req[http::field::if_match]));
    if (err.Is(ErrPreconditionFailed())) co_return Text(http::status::precondition_failed, err.Message());
    if (err) co_return Text(http::status::internal_server_error, err.Message());
    co_return Answer{http::status::ok, "text/plain; charset=utf-8", ""};
  }
  co_return Text(http::status::not_found, "404 page not found");
}

asio::awaitable<void> ServeHTTP(std::shared_ptr<const Options> opts, util::Context ctx,
                                std::unique_ptr<util::Conn> conn) {
  // Kept across requests, so bytes of a next request read along with this one are not lost.
  boost::beast::flat_buffer buf;
  while (!ctx.Done()) {
    http::request_parser<http::string_body> parser;
    // A body over 1 MiB fails the read, which ends the connection without an answer.
    parser.body_limit(1 << 20);
    // Ties the read to ctx, so cancelling interrupts a connection that is idle between requests.
    util::CancelScope scope(ctx);
    auto [ec, n] = co_await http::async_read(*conn, buf, parser, scope.token());
    if (ec) break;
    const Request& req = parser.get();
    std::optional<Answer> answer = co_await Route(ctx, *conn, *opts, req);
    if (!answer) break;  // a watch ended: its connection is done
    bool ok = co_await WriteAnswer(*conn, *opts, req, std::move(*answer));
    if (!ok || !req.keep_alive()) break;
  }
  conn->Close().IgnoreError();
}

}  // namespace

// One shared error value, so the backend can return it, wrapped or not, and Route can recognise it
// with Is.
const util::Error& ErrPreconditionFailed() {
  static const util::Error e = util::Error::New("precondition failed");
  return e;
}

// Connections hold the options themselves, so they may outlive the handler.
asio::awaitable<void> Handler::ServeConn(util::Context ctx, std::unique_ptr<util::Conn> conn) {
  return ServeHTTP(opts_, std::move(ctx), std::move(conn));
}

asio::awaitable<util::Error> Handler::Serve(util::Context ctx, util::Listener& listener) {
  // Closing the listener when ctx ends unblocks Accept; reg stays alive for the whole loop.
  auto reg = ctx.OnDone([&listener] { listener.Close().IgnoreError(); });
  for (;;) {
    auto conn = co_await listener.Accept();
    // A closed listener counts as a normal end and yields an empty error; any other accept error
    // is returned.
    if (!conn) co_return conn.error().Is(util::ErrClosed()) ? util::Error() : conn.error();
    // Each connection runs detached with its own copy of the options pointer, independent of this
    // loop.
    asio::co_spawn(ctx.executor(), ServeHTTP(opts_, ctx, std::move(*conn)), asio::detached);
  }
}

}  // namespace localapi
