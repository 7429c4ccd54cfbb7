// HTTP/2 without TLS, with prior knowledge, over any util::Conn: a client
// connection that multiplexes requests on one stream of bytes, and a server
// that answers the requests of one connection. The protocol work is done by
// nghttp2's session (bytes in, bytes out); this layer only moves bytes and
// hands streams to coroutines on the connection's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/event.h"

namespace http2 {

namespace asio = boost::asio;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The value of the first header named `name` (case-insensitive), or empty.
std::string HeaderValue(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  Headers headers;  // lower-case names are sent as given
  std::string body;
};

class Session;

// One direction of a stream's body as the reader sees it: chunks arrive from
// the connection and are taken in order. The sender may send only as much as
// the reader has taken (plus the flow-control window), so a body nobody reads
// holds at most one window in memory.
class Body {
 public:
  explicit Body(asio::any_io_executor ex) : ready_(ex) {}
  ~Body() { Abandon(); }
  // The next chunk; ErrEOF at the end; the stream's error if it failed.
  asio::awaitable<util::Result<std::string>> Read(const util::Context& ctx);
  // The whole remaining body; "response body too large: limit %d bytes"
  // once more than `limit` bytes arrive, and then the rest is refused.
  asio::awaitable<util::Result<std::string>> ReadAll(const util::Context& ctx, size_t limit);
  // Stops reading: what is buffered and whatever still arrives is thrown
  // away, and the sender is told to stop (the stream is reset, on a server
  // once its answer is sent).
  void Abandon();

 private:
  friend class Session;
  void Attach(std::weak_ptr<Session> session, int32_t stream_id);
  void Push(std::string_view data);
  void End(util::Error err);  // nil: a clean end of stream
  std::deque<std::string> chunks_;
  size_t buffered_ = 0;
  bool ended_ = false;
  bool abandoned_ = false;
  util::Error err_;
  util::Event ready_;
  std::weak_ptr<Session> session_;  // whom taken bytes are reported to
  int32_t stream_id_ = -1;
};

// The answer to a client request: status and headers at once, the body as it comes.
class Response {
 public:
  int status = 0;
  Headers headers;
  Body& body() { return *body_; }
  // Abandons the stream if it is still open (the server sees a reset).
  void Close();
  ~Response() { Close(); }

 private:
  friend class Session;
  std::shared_ptr<Session> session_;
  int32_t stream_id_ = -1;
  std::shared_ptr<Body> body_;
};

// The client side of one connection. Requests may run concurrently.
class ClientConn {
 public:
  // Starts reading and writing on `conn`; `on_close` runs once when the
  // connection ends for any reason.
  static std::shared_ptr<ClientConn> Start(std::unique_ptr<util::Conn> conn, std::function<void()> on_close = {});
  ~ClientConn();

  asio::awaitable<util::Result<std::unique_ptr<Response>>> RoundTrip(const util::Context& ctx, Request request);
  // Whether new requests can still be sent.
  bool Usable() const;
  void Close();
  util::Error Err() const;

 private:
  std::shared_ptr<Session> session_;
};

// One request on the server side and the means to answer it.
class ServerStream {
 public:
  // A stream nobody answered is reset; a request body nobody read is refused.
  ~ServerStream();
  std::string method, scheme, authority, path;
  Headers headers;
  Body& body() { return *body_; }
  // Ends when the client resets the stream or the connection goes away.
  const util::Context& context() const { return ctx_; }

  // Sends status and headers; the body follows with Write and Finish.
  void Respond(int status, Headers headers);
  void Write(std::string_view data);
  // What was written and is still waiting for the client to read it (its
  // flow-control window to open).
  size_t Unsent() const;
  void Finish();
  // Status, headers and a whole body at once.
  void Reply(int status, Headers headers, std::string body);

 private:
  friend class Session;
  ServerStream(std::shared_ptr<Session> s, int32_t id, util::Context ctx, asio::any_io_executor ex)
      : session_(std::move(s)), stream_id_(id), ctx_(std::move(ctx)), body_(std::make_shared<Body>(ex)) {}
  std::shared_ptr<Session> session_;
  int32_t stream_id_;
  util::Context ctx_;
  std::shared_ptr<Body> body_;
  bool responded_ = false;
};

using Handler = std::function<asio::awaitable<void>(std::shared_ptr<ServerStream>)>;

struct ServeOptions {
  // A connection without a request in progress for this long is closed
  // (GOAWAY, then the end of the connection). Zero: never.
  std::chrono::steady_clock::duration IdleTimeout{};
};

// Serves HTTP/2 requests on `conn` until it closes or `ctx` ends; each
// request runs `handler` in its own task. Returns the connection's error
// (nil after an orderly close).
asio::awaitable<util::Error> Serve(const util::Context& ctx, std::unique_ptr<util::Conn> conn, Handler handler,
                                   ServeOptions options = {});

}  // namespace http2
