/*
 * Drives an nghttp2 session in memory mode over a util::Conn. ReadLoop feeds received bytes to
 * nghttp2_session_mem_recv, whose callbacks open, fill and end entries in streams_, hand response
 * heads to waiting RoundTrip calls, and spawn server handlers. WriteLoop drains
 * nghttp2_session_mem_send in batches and then sleeps on want_write_. Every method that may queue
 * frames calls Kick to wake it. Outgoing bodies wait in each Stream's out buffer and are pulled by
 * ReadBody, which defers when the buffer is empty until AppendBody or FinishBody resumes it.
 * Automatic window updates are off, so window returns only through Consumed and Dropped. Close
 * ends every stream and runs on_close once.
 */
#include "util/http2/session.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include "util/format.h"

namespace http2 {

namespace {

// Flow-control windows: what a peer may send before the reader takes it.
// A server holds at most two request bodies' worth per connection; a client
// takes large map answers on one stream.
constexpr int32_t kWindow = 1 << 20;  // per stream
constexpr int32_t kServerConnectionWindow = 2 << 20;
constexpr int32_t kClientConnectionWindow = 16 << 20;
// When a burst of frames reaches this size, it is written out before more are drained from
// nghttp2.
constexpr size_t kWriteBatch = 64 << 10;
// After a stream's out buffer is drained, a buffer with more capacity than this is freed rather
// than kept.
constexpr size_t kKeptBodyBuffer = 16 << 10;
// What an idle connection keeps for reading and writing: a server holds
// thousands of them, mostly quiet. One HTTP/2 frame of the default size.
constexpr size_t kReadBuffer = 16 << 10;
constexpr size_t kKeptWriteBatch = 16 << 10;

// Formats an nghttp2 library error code as "http2: <what>: <library text>".
util::Error SessionError(const char* what, int code) {
  return util::Errorf("http2: %s: %s", what, nghttp2_strerror(code));
}

// The entry points into the caller's strings without copying them, so they must stay alive until
// the submit call that takes the array returns. The const_cast is there only because nghttp2_nv
// holds non-const pointers.
nghttp2_nv MakeNV(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// `this` is registered as the callbacks' user data; that is how the static callbacks below find
// their session.
Session::Session(Role role, std::unique_ptr<util::Conn> conn, Handler handler, std::function<void()> on_close,
                 ServeOptions options)
    : role_(role),
      conn_(std::move(conn)),
      executor_(conn_->get_executor()),
      handler_(std::move(handler)),
      on_close_(std::move(on_close)),
      want_write_(executor_),
      options_(options),
      idle_timer_(executor_),
      closed_event_(executor_),
      base_ctx_(util::Context::Background(executor_).WithCancel()) {
  nghttp2_session_callbacks* cb;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Session::OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Session::OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Session::OnFrameSend);
  // Window is given back only for bytes a reader took (Consumed) or threw
  // away (Dropped), never merely for bytes that arrived.
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  nghttp2_option_set_no_auto_window_update(opt, 1);
  if (role == Role::Client) nghttp2_session_client_new2(&session_, cb, this, opt);
  else nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);

  // These settings are only queued here. The first WriteLoop pass, woken by the Kick in Start,
  // sends them.
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kWindow},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Stream id 0 sets the connection-level window, which caps the bytes in flight across all
  // streams.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        role == Role::Server ? kServerConnectionWindow : kClientConnectionWindow);
}

Session::~Session() { nghttp2_session_del(session_); }

// Each loop holds `self`, so the session lives at least until both loops exit.
void Session::Start() {
  auto self = shared_from_this();
  asio::co_spawn(executor_, ReadLoop(self), asio::detached);
  asio::co_spawn(executor_, WriteLoop(self), asio::detached);
  WatchIdle();
  Kick();
}

// The timer is armed only when a positive timeout is set, the session is open and no stream is
// open. Open cancels it, and EndStream re-arms it when the last stream ends. The handler checks
// again, because a stream may have opened before it ran.
void Session::WatchIdle() {
  if (options_.IdleTimeout.count() <= 0 || closed_ || !streams_.empty()) return;
  idle_timer_.expires_after(options_.IdleTimeout);
  idle_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->closed_ || !self->streams_.empty()) return;
    // GOAWAY tells the client that nothing was lost; the write loop closes
    // the connection once it is out.
    nghttp2_session_terminate_session(self->session_, NGHTTP2_NO_ERROR);
    self->Kick();
  });
}

// The ids are copied first, because EndStream erases from streams_. Setting want_write_ wakes the
// write loop so it sees closed_ and exits. on_close_ is cleared before it is called, so it runs
// only once even if it re-enters Close.
void Session::Close(util::Error err) {
  if (closed_) return;
  closed_ = true;
  err_ = err;
  conn_->Close().IgnoreError();
  std::vector<int32_t> ids;
  for (auto& [id, s] : streams_) ids.push_back(id);
  util::Error stream_err = err ? err : util::ErrClosed();
  for (int32_t id : ids) EndStream(id, stream_err);
  base_ctx_.Cancel();
  idle_timer_.cancel();
  want_write_.Set();
  closed_event_.Set();
  if (on_close_) std::exchange(on_close_, nullptr)();
}

// This becomes false once either side has sent GOAWAY, as nghttp2 reports it, or once the session
// has closed.
bool Session::CanRequest() const { return !closed_ && nghttp2_session_check_request_allowed(session_) != 0; }

Session::Stream* Session::Find(int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Each stream gets a fresh Body bound to the session by a weak pointer, so a Body that outlives
// the session does not keep it alive. Opening any stream stops the idle timer.
Session::Stream& Session::Open(int32_t id) {
  Stream& s = streams_[id];
  s.body = std::make_shared<Body>(executor_);
  s.body->Attach(weak_from_this(), id);
  idle_timer_.cancel();
  return s;
}

// A client still waiting for the response head is woken with `err`, or with a default error when
// `err` is nil. The body ends with `err` (nil means a clean end). A server stream's context is
// cancelled, and the entry is erased before the idle check.
void Session::EndStream(int32_t id, util::Error err) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Stream& s = it->second;
  if (s.head && !s.head->done) {
    s.head->done = true;
    s.head->err = err ? err : util::Error::New("http2: stream closed before the response");
    s.head->ready.Set();
  }
  if (s.body) s.body->End(err);
  if (s.ctx) s.ctx->Cancel();
  streams_.erase(it);
  WatchIdle();
}

// EOF from the peer closes the session with a nil error. closed_ is checked again after the read,
// because Close may have run during the wait. Kick follows each batch, because receiving may queue
// frames such as SETTINGS acks, window updates or resets.
asio::awaitable<void> Session::ReadLoop(std::shared_ptr<Session> /*keep_alive*/) {
  std::vector<uint8_t> buf(kReadBuffer);
  while (!closed_) {
    auto [ec, n] = co_await conn_->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (closed_) break;
    if (ec) {
      Close(ec == asio::error::eof ? util::Error() : util::Error::FromCode(ec, "http2: read: " + ec.message()));
      break;
    }
    ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
    if (rv < 0) {
      Close(SessionError("receive", static_cast<int>(rv)));
      break;
    }
    Kick();
  }
}

// Frames are appended until nghttp2 has none left (n == 0) or the batch reaches kWriteBatch; the
// batch is then written. After the write, draining continues only if nghttp2 had more. Once
// nghttp2 wants neither to read nor to write, for example after a GOAWAY has gone out and no
// stream remains, the connection is closed cleanly; that is how an idle timeout ends.
asio::awaitable<void> Session::WriteLoop(std::shared_ptr<Session> /*keep_alive*/) {
  std::string batch;
  while (!closed_) {
    batch.clear();
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        Close(SessionError("send", static_cast<int>(n)));
        co_return;
      }
      if (n > 0) batch.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      if (n == 0 || batch.size() >= kWriteBatch) {
        if (batch.empty()) break;
        auto [ec, written] =
            co_await asio::async_write(*conn_, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
        if (ec) {
          Close(util::Error::FromCode(ec, "http2: write: " + ec.message()));
          co_return;
        }
        batch.clear();
        if (n == 0) break;
      }
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
      Close({});
      co_return;
    }
    if (batch.capacity() > kKeptWriteBatch) std::string().swap(batch);
    co_await want_write_.Wait();
  }
}

// The same provider serves every stream; ReadBody finds the stream by the id nghttp2 passes in.
nghttp2_data_provider Session::Provider() {
  nghttp2_data_provider p{};
  p.source.ptr = this;
  p.read_callback = &Session::ReadBody;
  return p;
}

// Copies at most `length` bytes from out starting at out_offset. For example, with 10 bytes
// pending and length 16384, all 10 go out and the buffer is emptied. If out_eof is set, the stream
// ends there. Otherwise the call returns 10, and the next call, finding nothing, defers the stream
// until AppendBody or FinishBody resumes it. A stream missing from streams_ fails only that call.
ssize_t Session::ReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
  auto* self = static_cast<Session*>(user);
  Stream* s = self->Find(id);
  if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  size_t n = std::min(length, s->out.size() - s->out_offset);
  std::memcpy(buf, s->out.data() + s->out_offset, n);
  s->out_offset += n;
  if (s->out_offset == s->out.size()) {
    // A long-lived stream keeps no large buffer once its big body (a full
    // map, say) has gone out.
    if (s->out.capacity() > kKeptBodyBuffer) {
      std::string().swap(s->out);
    } else {
      s->out.clear();
    }
    s->out_offset = 0;
    if (s->out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    else if (n == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// On a server, the stream entry is created when a request's HEADERS begin, so OnHeader has
// somewhere to store the fields. Each stream's context derives from base_ctx_, so Close cancels
// them all. Client streams are opened in RoundTrip instead.
int Session::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  if (self->role_ == Role::Server && frame->hd.type == NGHTTP2_HEADERS &&
      frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    Stream& s = self->Open(frame->hd.stream_id);
    s.ctx = self->base_ctx_.WithCancel();
  }
  return 0;
}

// Fields of frames other than HEADERS, or of unknown streams, are ignored. Pseudo-headers go into
// their own fields, and others are kept in arrival order. A non-numeric ":status" becomes 0.
int Session::OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* self = static_cast<Session*>(user);
  Stream* s = self->Find(frame->hd.stream_id);
  if (!s || frame->hd.type != NGHTTP2_HEADERS) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":status") s->status = std::atoi(v.c_str());
  else if (n == ":method") s->method = std::move(v);
  else if (n == ":path") s->path = std::move(v);
  else if (n == ":scheme") s->scheme = std::move(v);
  else if (n == ":authority") s->authority = std::move(v);
  else s->headers.emplace_back(std::string(n), std::move(v));
  return 0;
}

// On a client, a 1xx status is interim: its headers are discarded and the wait goes on for the
// final head, which is then handed to the waiting RoundTrip. On a server, complete request headers
// produce a ServerStream sharing the stream's Body, and the handler runs in its own task.
// END_STREAM on HEADERS or DATA ends the body cleanly.
int Session::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  const int32_t id = frame->hd.stream_id;
  Stream* s = self->Find(id);
  if (!s) return 0;
  const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (self->role_ == Role::Client && s->head && !s->head->done) {
      if (s->status >= 100 && s->status < 200) {  // interim answer: wait for the real one
        s->headers.clear();
        return 0;
      }
      s->head->done = true;
      s->head->status = s->status;
      s->head->headers = std::move(s->headers);
      s->head->ready.Set();
    } else if (self->role_ == Role::Server && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto stream = std::shared_ptr<ServerStream>(
          new ServerStream(self->shared_from_this(), id, *s->ctx, self->executor_));
      stream->method = s->method;
      stream->scheme = s->scheme;
      stream->authority = s->authority;
      stream->path = s->path;
      stream->headers = s->headers;
      stream->body_ = s->body;
      if (self->handler_) asio::co_spawn(self->executor_, self->handler_(std::move(stream)), asio::detached);
    }
  }
  if (end && (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) && s->body)
    s->body->End({});
  return 0;
}

// Bytes for a stream with no entry still count against the connection window, so they are given
// back at once. Bytes for a known stream are given back only when its reader takes or drops them.
int Session::OnDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* self = static_cast<Session*>(user);
  if (Stream* s = self->Find(id); s && s->body)
    s->body->Push(std::string_view(reinterpret_cast<const char*>(data), len));
  else
    self->Dropped(len);
  return 0;
}

// This fires once the server's answer has fully gone out. If the reader had abandoned the request
// body, the deferred reset is sent now, after the whole answer.
int Session::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Session*>(user);
  const bool ends_answer = (frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
                           (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  Stream* s = self->Find(frame->hd.stream_id);
  if (self->role_ != Role::Server || !ends_answer || !s) return 0;
  s->answered = true;
  // The answer is complete: the client may stop sending the request body.
  if (s->refusing) self->Reset(frame->hd.stream_id, NGHTTP2_NO_ERROR);
  return 0;
}

// A nonzero code becomes the stream's error; NO_ERROR ends it cleanly.
int Session::OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
  auto* self = static_cast<Session*>(user);
  util::Error err;
  if (code != NGHTTP2_NO_ERROR)
    err = util::Errorf("http2: stream %d reset: %s", id, nghttp2_http2_strerror(code));
  self->EndStream(id, err);
  return 0;
}

// The header names are lower-cased in place, which is possible because `request` is this call's
// own copy. The nv entries point into `request` and the local name constants, which outlive the
// submit. A request without a body passes no provider, so its HEADERS end the stream. The entry is
// opened after the submit, because the id is known only then. `body` is taken before the wait,
// because EndStream may erase the entry, and with it `s`, while waiting. If `ctx` ends first, the
// stream is reset.
asio::awaitable<util::Result<std::unique_ptr<Response>>> Session::RoundTrip(const util::Context& ctx,
                                                                            Request request) {
  if (!CanRequest()) co_return closed_ && err_ ? err_ : util::Error::Wrap("http2: connection is closing", util::ErrClosed());
  std::vector<nghttp2_nv> nv;
  const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path";
  nv.push_back(MakeNV(kMethod, request.method));
  nv.push_back(MakeNV(kScheme, request.scheme));
  nv.push_back(MakeNV(kAuthority, request.authority));
  nv.push_back(MakeNV(kPath, request.path));
  for (auto& [k, v] : request.headers) {
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    nv.push_back(MakeNV(k, v));
  }
  auto head = std::make_shared<ResponseHead>(executor_);
  const bool has_body = !request.body.empty();
  nghttp2_data_provider provider = Provider();
  int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), has_body ? &provider : nullptr,
                                      nullptr);
  if (id < 0) co_return SessionError("submit request", id);
  Stream& s = Open(id);
  std::shared_ptr<Body> body = s.body;
  s.head = head;
  s.out = std::move(request.body);
  s.out_eof = true;
  Kick();

  if (util::Error err = co_await head->ready.Wait(&ctx)) {
    Reset(id);
    co_return err;
  }
  if (head->err) co_return head->err;
  auto resp = std::make_unique<Response>();
  resp->status = head->status;
  resp->headers = std::move(head->headers);
  resp->session_ = shared_from_this();
  resp->stream_id_ = id;
  resp->body_ = body;
  co_return resp;
}

// A stream is reset at most once, and never after the session has closed.
void Session::Reset(int32_t id, uint32_t error_code) {
  Stream* s = Find(id);
  if (closed_ || !s || s->reset) return;
  s->reset = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, error_code);
  Kick();
}

// nghttp2_session_consume reopens both this stream's window and the connection's.
void Session::Consumed(int32_t id, size_t n) {
  if (closed_ || n == 0) return;
  nghttp2_session_consume(session_, id, n);
  Kick();
}

// Only the connection window reopens. An abandoned stream therefore stalls at its own window,
// while other streams keep sending.
void Session::Dropped(size_t n) {
  if (closed_ || n == 0) return;
  nghttp2_session_consume_connection(session_, n);
  Kick();
}

// A client resets the stream at once. A server first sends its whole answer: the reset comes here
// only if the answer is already out, and otherwise from OnFrameSend.
void Session::AbandonBody(int32_t id) {
  Stream* s = Find(id);
  if (closed_ || !s) return;
  if (role_ == Role::Client) return Reset(id);
  s->refusing = true;
  if (s->answered) Reset(id, NGHTTP2_NO_ERROR);
}

// `names` is reserved to its final size, so push_back never reallocates and moves the strings
// whose data the nv entries point into. A failed submit closes the whole connection.
void Session::SubmitResponse(int32_t id, int status, const Headers& headers, bool has_body) {
  Stream* s = Find(id);
  if (closed_ || !s) return;
  std::vector<nghttp2_nv> nv;
  const std::string kStatus = ":status", status_text = std::to_string(status);
  nv.push_back(MakeNV(kStatus, status_text));
  std::vector<std::string> names;
  names.reserve(headers.size());
  for (const auto& [k, v] : headers) {
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    names.push_back(std::move(lower));
    nv.push_back(MakeNV(names.back(), v));
  }
  nghttp2_data_provider provider = Provider();
  int rv = nghttp2_submit_response(session_, id, nv.data(), nv.size(), has_body ? &provider : nullptr);
  if (rv != 0) Close(SessionError("submit response", rv));
  Kick();
}

// A stream that ReadBody had deferred for lack of data is resumed so the new bytes can go out.
void Session::AppendBody(int32_t id, std::string_view data) {
  Stream* s = Find(id);
  if (closed_ || !s) return;
  s->out.append(data);
  if (s->deferred) {
    s->deferred = false;
    nghttp2_session_resume_data(session_, id);
  }
  Kick();
}

// Returns 0 for a stream that has already ended.
size_t Session::Unsent(int32_t id) {
  Stream* s = Find(id);
  return s ? s->out.size() - s->out_offset : 0;
}

// Resuming lets the next ReadBody call send the end of stream, even when no bytes remain.
void Session::FinishBody(int32_t id) {
  Stream* s = Find(id);
  if (closed_ || !s) return;
  s->out_eof = true;
  if (s->deferred) {
    s->deferred = false;
    nghttp2_session_resume_data(session_, id);
  }
  Kick();
}

}  // namespace http2
