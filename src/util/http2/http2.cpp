/*
 * Implements the public HTTP/2 types as thin fronts over Session, which does the protocol work.
 * Session pushes incoming DATA into a Body, and the reader's Read reports the bytes it took back
 * through Session::Consumed, so flow-control window reopens only as fast as the body is read.
 * Bytes the reader discards go back through Session::Dropped instead. ClientConn, Response and
 * ServerStream hold a shared Session and forward their calls to it by stream id. Serve builds a
 * server Session and waits until it closes.
 */
#include "util/http2/http2.h"

#include "util/format.h"
#include "util/http2/session.h"

namespace http2 {

// Lengths are compared first, then bytes after lower-casing each one. The cast to unsigned char
// keeps std::tolower defined for bytes above 127. For example, "CONTENT-TYPE" matches a stored
// "Content-Type". A missing header and a header with an empty value both return an empty string.
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; i++) same = std::tolower(static_cast<unsigned char>(k[i])) ==
                                                         std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return {};
}

void Body::Attach(std::weak_ptr<Session> session, int32_t stream_id) {
  session_ = std::move(session);
  stream_id_ = stream_id;
}

// Empty chunks are skipped, so Read never hands out an empty string. After the end or an abandon,
// arriving bytes are not kept, but they are still reported as dropped so the connection's window
// reopens for other streams.
void Body::Push(std::string_view data) {
  if (data.empty()) return;
  if (ended_ || abandoned_) {
    if (auto s = session_.lock()) s->Dropped(data.size());
    return;
  }
  chunks_.emplace_back(data);
  buffered_ += data.size();
  ready_.Set();
}

// Repeat calls do nothing. The buffered count is taken before the chunks go, so the connection
// window they held is given back. `open` is read before End, because End sets ended_. Only a
// stream that had not yet ended asks the session to stop its sender.
void Body::Abandon() {
  if (abandoned_) return;
  abandoned_ = true;
  chunks_.clear();
  const size_t held = std::exchange(buffered_, 0);
  const bool open = !ended_;
  End(util::Error::New("http2: body abandoned by its reader"));
  if (auto s = session_.lock()) {
    s->Dropped(held);
    if (open) s->AbandonBody(stream_id_);
  }
}

void Body::End(util::Error err) {
  if (ended_) return;
  ended_ = true;
  err_ = err;
  ready_.Set();
}

// The loop re-checks after each wake-up. Chunks that are already buffered are handed out even
// after End, and the stored error (or EOF) comes only once they are gone. Reporting each taken
// chunk to the session is what lets the sender send more on this stream.
asio::awaitable<util::Result<std::string>> Body::Read(const util::Context& ctx) {
  while (chunks_.empty()) {
    if (ended_) co_return err_ ? err_ : util::ErrEOF();
    if (util::Error err = co_await ready_.Wait(&ctx)) co_return err;
  }
  std::string chunk = std::move(chunks_.front());
  chunks_.pop_front();
  buffered_ -= chunk.size();
  if (auto s = session_.lock()) s->Consumed(stream_id_, chunk.size());
  co_return chunk;
}

// The limit is checked after a chunk is appended, so up to one chunk beyond the limit is held
// before failing. For example, with a limit of 5 and 4-byte chunks, the second chunk makes 8 > 5.
// Abandon then refuses the rest of the body.
asio::awaitable<util::Result<std::string>> Body::ReadAll(const util::Context& ctx, size_t limit) {
  std::string all;
  for (;;) {
    auto chunk = co_await Read(ctx);
    if (!chunk) {
      if (chunk.error().Is(util::ErrEOF())) co_return all;
      co_return chunk.error();
    }
    all += *chunk;
    if (all.size() > limit) {
      Abandon();
      co_return util::Errorf("response body too large: limit %d bytes", limit);
    }
  }
}

// The exchange makes Close run only once, which matters because the destructor calls it too.
// Session::Reset skips streams that are already gone or already reset, so a reset also caused by
// Abandon is not sent twice.
void Response::Close() {
  if (!session_) return;
  auto session = std::exchange(session_, nullptr);
  body_->Abandon();
  session->Reset(stream_id_);
}

std::shared_ptr<ClientConn> ClientConn::Start(std::unique_ptr<util::Conn> conn, std::function<void()> on_close) {
  auto c = std::make_shared<ClientConn>();
  c->session_ = std::make_shared<Session>(Session::Role::Client, std::move(conn), nullptr, std::move(on_close));
  c->session_->Start();
  return c;
}

// Responses hold their own reference to the session, so it may outlive this object; closing here
// ends their streams with an error.
ClientConn::~ClientConn() {
  if (session_) session_->Close({});
}

asio::awaitable<util::Result<std::unique_ptr<Response>>> ClientConn::RoundTrip(const util::Context& ctx,
                                                                               Request request) {
  auto session = session_;  // keeps the session alive across the wait
  co_return co_await session->RoundTrip(ctx, std::move(request));
}

bool ClientConn::Usable() const { return session_->CanRequest(); }
void ClientConn::Close() { session_->Close({}); }
util::Error ClientConn::Err() const { return session_->Err(); }

// Abandoning refuses any unread request body. A stream whose handler never called Respond is reset
// with INTERNAL_ERROR, so the client does not wait forever.
ServerStream::~ServerStream() {
  body_->Abandon();
  if (!responded_) session_->Reset(stream_id_, NGHTTP2_INTERNAL_ERROR);
}

// The response is always submitted with a body provider, so the stream stays open until Finish
// ends it.
void ServerStream::Respond(int status, Headers headers) {
  if (responded_) return;
  responded_ = true;
  session_->SubmitResponse(stream_id_, status, headers, true);
}

void ServerStream::Write(std::string_view data) { session_->AppendBody(stream_id_, data); }

size_t ServerStream::Unsent() const { return session_->Unsent(stream_id_); }

void ServerStream::Finish() { session_->FinishBody(stream_id_); }

// The responded_ check comes before the header is added, so a second Reply changes nothing.
void ServerStream::Reply(int status, Headers headers, std::string body) {
  if (responded_) return;
  headers.emplace_back("content-length", std::to_string(body.size()));
  Respond(status, std::move(headers));
  Write(body);
  Finish();
}

// The done callback holds only a weak pointer, so the registration does not keep the session
// alive. `reg` keeps it registered while Serve waits. The returned error is nil after an orderly
// close.
asio::awaitable<util::Error> Serve(const util::Context& ctx, std::unique_ptr<util::Conn> conn, Handler handler,
                                   ServeOptions options) {
  auto session =
      std::make_shared<Session>(Session::Role::Server, std::move(conn), std::move(handler), nullptr, options);
  auto reg = ctx.OnDone([weak = std::weak_ptr<Session>(session)] {
    if (auto s = weak.lock()) s->Close({});
  });
  session->Start();
  co_await session->WaitClosed();
  co_return session->Err();
}

}  // namespace http2
