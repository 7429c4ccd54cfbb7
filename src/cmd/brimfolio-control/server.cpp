/*
 * Serves the front door's client connections, from accepting them to their last request. Serve
 * accepts connections and admits each one under the ConnLimiter, then spawns ServeHeld, which
 * holds the connection's slot for its whole life. ServeConn chooses between TLS, plain HTTP, or
 * both by first byte, and all three end in ServeHTTP's keep-alive loop. That loop answers /key,
 * upgrades to the encrypted control channel (ServeNoise, HTTP/2 routed to NoiseHandler), or offers
 * the request to Plain, then OtherUpgrade, then 404. Each coroutine holds the shared const
 * Options, so the connections keep them alive.
 */
#include "cmd/brimfolio-control/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "control/controlbase/conn.h"
#include "control/controlhttp/controlhttp.h"
#include "util/accept_backoff.h"
#include "util/format.h"
#include "util/hostnet.h"
#include "util/json.h"
#include "util/prefixconn.h"

namespace controlserver {

namespace {

namespace http = boost::beast::http;

// Returns true only when the whole response was written. A false result tells the caller to stop
// using the connection.
asio::awaitable<bool> WriteResponse(const util::Context& ctx, util::Conn& conn, http::status status,
                                    std::string content_type, std::string body, bool keep_alive,
                                    const http2::Headers& headers = {}) {
  // This is always HTTP/1.1. The extra headers are set after Content-Type, so they can replace it.
  http::response<http::string_body> res{status, 11};
  res.set(http::field::server, "brimfolio-control");
  res.set(http::field::content_type, content_type);
  for (const auto& [name, value] : headers) res.set(name, value);
  res.body() = std::move(body);
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // The write is cancelled when `ctx` ends, so a client that never reads cannot hold the coroutine
  // forever.
  util::CancelScope scope(ctx);
  auto [ec, n] = co_await http::async_write(conn, res, scope.token());
  co_return !ec;
}

// This is a forward declaration, because ServeHTTP hands upgraded connections to ServeNoise, which
// is defined below.
asio::awaitable<void> ServeNoise(std::shared_ptr<const Options> opts, util::Context ctx,
                                 std::unique_ptr<controlbase::Conn> channel);

// `slot` (when the connection holds one) learns when the connection waits
// for a request, the only time it may be closed to make room.
asio::awaitable<void> ServeHTTP(std::shared_ptr<const Options> opts, util::Context ctx,
                                std::unique_ptr<util::Conn> conn, ConnLimiter::Slot* slot) {
  // The buffer outlives each request, so bytes a client sent past one request, such as a pipelined
  // one, are parsed next time and not lost.
  boost::beast::flat_buffer buf;
  for (;;) {
    // A fresh parser per request, because a parser that has finished a message cannot start a
    // second one.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxPlainBody);
    boost::system::error_code ec;
    {
      // Its own deadline, gone once the request is in: whatever the
      // connection is handed to next lives by `ctx` alone.
      util::Context reading = ctx.WithTimeout(opts->RequestReadTimeout);
      util::CancelScope read_scope(reading);
      // The slot is marked waiting only for the read itself, so the limiter may evict this
      // connection while it is idle but never mid-request.
      if (slot) slot->SetWaiting(true);
      auto [read_ec, n] = co_await http::async_read(*conn, buf, parser, read_scope.token());
      if (slot) slot->SetWaiting(false);
      ec = read_ec;
    }
    // A body over kMaxPlainBody gets 413 and the connection closes, since the rest of the
    // oversized body is still unread on the wire.
    if (ec == http::error::body_limit) {
      co_await WriteResponse(ctx, *conn, http::status::payload_too_large, "text/plain", "request body too large\n",
                             false);
      break;
    }
    if (ec) break;
    util::CancelScope scope(ctx);
    auto& req = parser.get();
    // Only origin-form targets such as "/key?x=1" parse. Absolute URLs and "*" get 400.
    auto url = boost::urls::parse_origin_form(req.target());
    if (!url) {
      co_await WriteResponse(ctx, *conn, http::status::bad_request, "text/plain", "bad request target\n", false);
      break;
    }
    const std::string path(url->path());

    // Without a control handler (a relay alone) the control endpoints are not found.
    const bool control = opts->NoiseHandler != nullptr;
    if (control && path == controlhttp::kUpgradePath) {
      // Both the POST method and the exact Upgrade value are required. A mismatch is answered with
      // 400 and the connection closes.
      if (req.method() != http::verb::post ||
          req[http::field::upgrade] != std::string_view(controlhttp::kUpgradeHeaderValue)) {
        co_await WriteResponse(ctx, *conn, http::status::bad_request, "text/plain",
                               "expected an upgrade to the control protocol\n", false);
        break;
      }
      // The handshake is checked before the upgrade is granted: a client
      // that would be refused gets no 101, only the reason.
      auto init = util::json::Base64Decode(std::string(req[controlhttp::kHandshakeHeaderName]));
      util::Result<controlbase::ServerHandshake> hs = util::Error::New("invalid handshake header");
      if (init && init->size() == controlbase::kInitiationLen)
        hs = controlbase::RespondToInitiation(*init, opts->MachineKey, opts->MinProtocolVersion,
                                              opts->MaxProtocolVersion);
      if (!hs) {
        opts->Logf("control: refusing the handshake of %s: %v", conn->RemoteAddr(), hs.error());
        co_await WriteResponse(ctx, *conn, http::status::bad_request, "text/plain",
                               "control handshake refused: " + hs.error().Message() + "\n", false);
        break;
      }
      // The 101 and the handshake's answer go out in one write.
      std::string answer =
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + std::string(controlhttp::kUpgradeHeaderValue) +
          "\r\nConnection: upgrade\r\n\r\n";
      // The handshake's response bytes follow the empty line directly, so the client reads them
      // right after the 101 head.
      answer.append(reinterpret_cast<const char*>(hs->response.data()), hs->response.size());
      auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(answer), scope.token());
      if (wec) break;
      // Anything the client sent after its request is already in `buf`. Replaying it through
      // PrefixedConn lets the channel see it first.
      std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
      auto upgraded = std::make_unique<util::PrefixedConn>(std::move(rest), std::move(conn));
      // The connection now belongs to the channel. Returning skips the Close at the end, and
      // `conn` is empty by then anyway.
      co_await ServeNoise(opts, ctx, std::make_unique<controlbase::Conn>(std::move(upgraded), std::move(hs->channel)));
      co_return;
    }

    if (control && path == "/key" && req.method() == http::verb::get) {
      util::json::Writer w;
      // "legacyPublicKey" always carries the string of a default-constructed MachinePublic. Only
      // "publicKey" holds the server's real key.
      w.BeginObject()
          .Key("legacyPublicKey")
          .String(key::MachinePublic().String())
          .Key("publicKey")
          .String(opts->MachineKey.Public().String())
          .EndObject();
      if (!co_await WriteResponse(ctx, *conn, http::status::ok, "application/json", w.Take() + "\n",
                                  req.keep_alive()))
        break;
    } else {
      // Headers are copied as owned strings, so the handlers below do not depend on the parser's
      // storage.
      http2::Headers headers;
      for (const auto& f : req) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      // A Plain answer always goes out as text/plain. If the handler returns nothing, the request
      // goes on to OtherUpgrade.
      if (opts->Plain) {
        // Named, not a temporary: see ServeNoise.
        PlainRequest plain{std::string(req.method_string()), std::string(req.target()), headers,
                           std::move(req.body())};
        auto res = co_await opts->Plain(plain);
        if (res) {
          if (!co_await WriteResponse(ctx, *conn, static_cast<http::status>(res->status), "text/plain",
                                      std::move(res->body), req.keep_alive(), res->headers))
            break;
          // An answered request continues the loop directly, which is why the keep-alive check
          // repeats here.
          if (!req.keep_alive()) break;
          continue;
        }
      }
      // After this, `buf` is empty and the read-ahead bytes come from `conn` itself. That holds
      // both for an upgrade that takes the connection and for the next request if nobody does.
      if (buf.size() > 0) {  // bytes read ahead belong to whoever takes the connection
        std::string ahead(static_cast<const char*>(buf.data().data()), buf.size());
        buf.consume(buf.size());
        conn = std::make_unique<util::PrefixedConn>(std::move(ahead), std::move(conn));
      }
      // OtherUpgrade gets `conn` by reference and may take it. When it returns true the request
      // counts as handled and the loop ends without closing anything.
      if (opts->OtherUpgrade &&
          co_await opts->OtherUpgrade(std::string(req.method_string()), std::string(req.target()), headers, conn))
        co_return;
      if (!co_await WriteResponse(ctx, *conn, http::status::not_found, "text/plain", "not found\n",
                                  req.keep_alive()))
        break;
    }
    if (!req.keep_alive()) break;
  }
  // `conn` can be empty here when OtherUpgrade moved it out.
  if (conn) conn->Close().IgnoreError();
}

// Answers every stream on a channel with no handler.
asio::awaitable<void> NotFound(std::shared_ptr<http2::ServerStream> s) {
  s->Reply(404, {{"content-type", "text/plain"}}, "not found\n");
  co_return;
}

asio::awaitable<void> ServeNoise(std::shared_ptr<const Options> opts, util::Context ctx,
                                 std::unique_ptr<controlbase::Conn> channel) {
  const std::string remote = channel->RemoteAddr();
  const key::MachinePublic machine = channel->Peer();
  if (!opts->EarlyPayload.empty()) {
    const auto n = static_cast<uint32_t>(opts->EarlyPayload.size());
    // A 5-byte fixed prefix, then the payload length as 4 big-endian bytes, then the payload. For
    // example, a 300-byte payload gives the length bytes 00 00 01 2C.
    std::string frame = "\xff\xff\xffLX";
    for (int shift : {24, 16, 8, 0}) frame += static_cast<char>((n >> shift) & 0xFF);
    frame += opts->EarlyPayload;
    auto [ec, written] = co_await asio::async_write(*channel, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
  // The stream handler is a named local: a temporary passed straight into a
  // coroutine call is destroyed twice by g++ 12. It is a plain lambda that
  // returns the handler's awaitable, so no coroutine frame refers to it.
  NoiseHandler handler = opts->NoiseHandler;
  // Streams are routed to the handler with the peer's machine key, which was proven by the
  // handshake, and the handler never gets the key from the request.
  http2::Handler on_stream = [handler, machine](std::shared_ptr<http2::ServerStream> s) -> asio::awaitable<void> {
    if (!handler) return NotFound(std::move(s));
    return handler(std::move(s), machine);
  };
  // This runs until `ctx` ends, the channel fails, or ChannelIdleTimeout passes with no request in
  // progress. An ending without an error is not logged.
  util::Error err = co_await http2::Serve(ctx, std::move(channel), std::move(on_stream),
                                         http2::ServeOptions{.IdleTimeout = opts->ChannelIdleTimeout});
  if (err) opts->Logf("control: channel with %s (%s) ended: %v", remote, machine.ShortString(), err);
}

// How often a repeating complaint (accept errors, refused connections) is
// logged.
constexpr auto kComplaintEvery = std::chrono::seconds(5);

// Serves a connection while holding its place under the connection caps.

asio::awaitable<void> ServeTLS(std::shared_ptr<const Options> opts, util::Context ctx,
                               std::unique_ptr<util::Conn> conn, ConnLimiter::Slot* slot) {
  // The address is taken before Accept consumes `conn`, so the failure log can still name it.
  const std::string remote = conn->RemoteAddr();
  // The 10-second deadline covers only the TLS handshake, and HTTP reads afterward have their own
  // timeouts.
  util::Context handshake = ctx.WithTimeout(std::chrono::seconds(10));
  auto tls = co_await tlsdial::Accept(handshake, std::move(conn), opts->TLS);
  if (!tls) {
    opts->Logf("control: TLS with %s failed: %v", remote, tls.error());
    co_return;
  }
  co_await ServeHTTP(opts, ctx, std::move(*tls), slot);
}

// Every TLS connection opens with a handshake record (content type 22);
// no HTTP request begins with that byte.
constexpr char kTLSHandshakeRecord = 0x16;

// Reads the connection's first byte and serves it as TLS or plain HTTP.
asio::awaitable<void> ServeEither(std::shared_ptr<const Options> opts, util::Context ctx,
                                  std::unique_ptr<util::Conn> conn, ConnLimiter::Slot* slot) {
  // The first byte shares RequestReadTimeout, so a silent client is closed just as one that never
  // sends a request would be.
  char first = 0;
  boost::system::error_code ec;
  {
    util::Context reading = ctx.WithTimeout(opts->RequestReadTimeout);
    util::CancelScope scope(reading);
    auto [read_ec, n] = co_await asio::async_read(*conn, asio::buffer(&first, 1), scope.token());
    ec = read_ec;
  }
  if (ec) {
    conn->Close().IgnoreError();
    co_return;
  }
  // The byte is handed back in front of the stream, so the TLS or HTTP parser sees the connection
  // from its start.
  auto replayed = std::make_unique<util::PrefixedConn>(std::string(1, first), std::move(conn));
  // For example, "GET /key" begins with 'G' and goes to plain HTTP, while a TLS ClientHello begins
  // with 0x16.
  if (first == kTLSHandshakeRecord) {
    co_await ServeTLS(opts, std::move(ctx), std::move(replayed), slot);
  } else {
    co_await ServeHTTP(opts, std::move(ctx), std::move(replayed), slot);
  }
}

}  // namespace

asio::awaitable<void> FrontDoor::ServeConn(util::Context ctx, std::unique_ptr<util::Conn> conn,
                                           ConnLimiter::Slot* slot) {
  // TLS with PlainToo sniffs the first byte, TLS alone requires TLS, and with no TLS every
  // connection is plain HTTP.
  if (opts_->TLS && opts_->PlainToo) return ServeEither(opts_, std::move(ctx), std::move(conn), slot);
  if (opts_->TLS) return ServeTLS(opts_, std::move(ctx), std::move(conn), slot);
  return ServeHTTP(opts_, std::move(ctx), std::move(conn), slot);
}

asio::awaitable<void> FrontDoor::ServeHeld(util::Context ctx, std::unique_ptr<util::Conn> conn,
                                           ConnLimiter::Slot slot) {
  // `slot` lives in this coroutine's frame, so its place under the caps is held until the
  // connection is fully served.
  co_await ServeConn(std::move(ctx), std::move(conn), &slot);
  // The slot is given back here, when the connection is done.
}

asio::awaitable<util::Error> FrontDoor::Serve(util::Context ctx, util::Listener& listener) {
  // Closing the listener once `ctx` ends makes the pending Accept fail, which is what stops the
  // loop.
  auto reg = ctx.OnDone([&listener] { listener.Close().IgnoreError(); });
  const util::Logf& logf = opts_->Logf;
  util::AcceptBackoff backoff(kComplaintEvery);
  util::Throttle refusal_log(kComplaintEvery), eviction_log(kComplaintEvery);
  asio::steady_timer timer(ctx.executor());
  for (;;) {
    auto conn = co_await listener.Accept();
    if (!conn) {
      // An accept failure after cancellation is a normal stop and returns a nil error.
      if (ctx.Done()) co_return util::Error();
      if (!util::IsTemporaryAcceptError(conn.error())) co_return conn.error();
      // Out of descriptors or a connection that died in the queue: the
      // listener still works, so wait a little (longer each time it fails
      // again) and go on accepting.
      const auto step = backoff.Failed(util::AcceptBackoff::Clock::now());
      if (step.report) logf("%v; retrying in %v%s", conn.error(), step.pause, util::HeldBackNote(step.held_back));
      timer.expires_after(step.pause);
      util::CancelScope scope(ctx);
      co_await timer.async_wait(scope.token());
      continue;
    }
    // The next failure starts again from the shortest pause.
    backoff.Succeeded();
    const std::string source = SourceAddress((*conn)->RemoteAddr());
    ConnLimiter::Refusal why{};
    // Each connection gets its own cancellable child context, so the limiter can end one
    // connection without touching the others.
    util::Context conn_ctx = ctx.WithCancel();
    const uint64_t evicted = limiter_->Evicted();
    // The callback may be called later for this connection, to close it when the limiter needs
    // room. A change in Evicted() shows that admitting this one closed an older one.
    auto slot = limiter_->Admit(source, &why, [conn_ctx] { conn_ctx.Cancel(); });
    if (limiter_->Evicted() != evicted) {
      if (size_t held_back = 0; eviction_log.Allow(util::Throttle::Clock::now(), held_back))
        logf("at the connection cap: closing the connection that waited longest for a request%s",
             util::HeldBackNote(held_back));
    }
    // A refused connection is closed at once. `why` tells whether the total cap or the per-address
    // cap was hit.
    if (!slot) {
      if (size_t held_back = 0; refusal_log.Allow(util::Throttle::Clock::now(), held_back))
        logf("refusing a connection from %s: %s%s", source,
             why == ConnLimiter::Refusal::Total ? "too many connections" : "too many connections from this address",
             util::HeldBackNote(held_back));
      (*conn)->Close().IgnoreError();
      continue;
    }
    // Spawned detached: Serve goes straight back to accepting, and each connection ends by its own
    // context.
    asio::co_spawn(ctx.executor(), ServeHeld(std::move(conn_ctx), std::move(*conn), std::move(*slot)),
                   asio::detached);
  }
}

}  // namespace controlserver
