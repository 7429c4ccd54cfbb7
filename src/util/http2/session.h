// The connection engine shared by client and server: one nghttp2 session fed
// by a read task and drained by a write task, with per-stream state.
#pragma once

#include <map>
#include <memory>
#include <optional>

#include <boost/asio/steady_timer.hpp>

#include <nghttp2/nghttp2.h>

#include "util/http2/http2.h"

namespace http2 {

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Role { Client, Server };
  Session(Role role, std::unique_ptr<util::Conn> conn, Handler handler, std::function<void()> on_close,
          ServeOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void Start();
  void Close(util::Error err);
  bool Closed() const { return closed_; }
  util::Error Err() const { return err_; }
  bool CanRequest() const;
  asio::awaitable<void> WaitClosed() { co_await closed_event_.Wait(); }

  asio::awaitable<util::Result<std::unique_ptr<Response>>> RoundTrip(const util::Context& ctx, Request request);
  void Reset(int32_t stream_id, uint32_t error_code = NGHTTP2_CANCEL);
  // The reader of a body took `n` bytes: the sender may send that much more.
  void Consumed(int32_t stream_id, size_t n);
  // `n` bytes of a body that is being refused were thrown away: they count
  // for the connection only, so the refused stream gets no more window.
  void Dropped(size_t n);
  // The reader gave up on the body of `stream_id`: a client resets the
  // stream; a server resets it once its answer is out.
  void AbandonBody(int32_t stream_id);
  void SubmitResponse(int32_t stream_id, int status, const Headers& headers, bool has_body);
  void AppendBody(int32_t stream_id, std::string_view data);
  // Body bytes of the stream that the peer has not yet made room for.
  size_t Unsent(int32_t stream_id);
  void FinishBody(int32_t stream_id);

 private:
  // What a client request waits for: the head of the answer, or an error.
  struct ResponseHead {
    explicit ResponseHead(asio::any_io_executor ex) : ready(ex) {}
    int status = 0;
    Headers headers;
    bool done = false;
    util::Error err;
    util::Event ready;
  };
  struct Stream {
    int status = 0;
    std::string method, scheme, authority, path;
    Headers headers;
    std::shared_ptr<Body> body;
    std::shared_ptr<ResponseHead> head;  // client only
    std::string out;  // body bytes not yet taken by the session
    size_t out_offset = 0;
    bool out_eof = false;
    bool deferred = false;
    bool answered = false;   // server: the end of the answer went out
    bool refusing = false;   // server: reset the stream once answered
    bool reset = false;      // a reset is on its way
    std::optional<util::Context> ctx;  // server: ends with the stream
  };

  // Both loops hold the session alive until the connection ends.
  asio::awaitable<void> ReadLoop(std::shared_ptr<Session> keep_alive);
  asio::awaitable<void> WriteLoop(std::shared_ptr<Session> keep_alive);
  void Kick() { want_write_.Set(); }
  Stream* Find(int32_t id);
  Stream& Open(int32_t id);
  // Closes the connection when no stream has been open for the idle time-out.
  void WatchIdle();
  void EndStream(int32_t id, util::Error err);
  nghttp2_data_provider Provider();

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t*, size_t, const uint8_t*, size_t,
                      uint8_t, void*);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame*, void*);
  static int OnDataChunk(nghttp2_session*, uint8_t, int32_t, const uint8_t*, size_t, void*);
  static int OnStreamClose(nghttp2_session*, int32_t, uint32_t, void*);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame*, void*);
  static ssize_t ReadBody(nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*, void*);

  Role role_;
  std::unique_ptr<util::Conn> conn_;
  asio::any_io_executor executor_;
  Handler handler_;
  std::function<void()> on_close_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Stream> streams_;
  util::Event want_write_;
  ServeOptions options_;
  asio::steady_timer idle_timer_;
  util::Event closed_event_;
  util::Context base_ctx_;
  bool closed_ = false;
  util::Error err_;
};

}  // namespace http2
