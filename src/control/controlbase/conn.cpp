/*
 * Wraps a byte stream in the encrypted control channel and finishes the handshake that sets it up.
 * Conn::Read decrypts buffered frames until plaintext is pending, reading more ciphertext only
 * when none can be decrypted. Conn::Write seals data into frames in a pooled buffer and writes
 * each one. StartRead and StartWrite run these coroutines for completion handlers, turning
 * util::Error into error codes through ErrorCode and a private category. ContinueClientHandshake
 * and Server complete the client and server handshakes, close the connection on any failure, and
 * otherwise return a Conn built from the negotiated Channel.
 */
#include "control/controlbase/conn.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/context.h"
#include "util/format.h"

namespace controlbase {

namespace {


// The error of a failed stream operation; a read aborted because `ctx`
// ended reports why it ended.
util::Error StreamError(const boost::system::error_code& ec, const util::Context* ctx = nullptr) {
  // A read aborted because ctx ended reports ctx's own error, such as its deadline, rather than a
  // bare operation_aborted.
  if (ec == asio::error::eof) return util::ErrEOF();
  if (ctx && ec == asio::error::operation_aborted && ctx->Done()) return ctx->Err();
  return util::Error::FromCode(ec);
}

// Codes start at 1 because a zero error_code means success.
enum class Errc { cipher_exhausted = 1, frame_error };

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "controlbase"; }
  // Any code other than cipher_exhausted reads as a frame error.
  std::string message(int code) const override {
    switch (static_cast<Errc>(code)) {
      case Errc::cipher_exhausted:
        return ErrCipherExhausted().Message();
      default:
        return "malformed or unauthentic control channel frame";
    }
  }
};

const Category& TheCategory() {
  static const Category category;
  return category;
}

}  // namespace

// Order matters. EOF and closed map to the standard asio codes, so stream algorithms treat them as
// usual. An error that already carries a code keeps it. Everything else maps into the private
// category.
boost::system::error_code ErrorCode(const util::Error& err) {
  if (!err) return {};
  if (err.Is(util::ErrEOF())) return asio::error::eof;
  if (err.Is(util::ErrClosed())) return asio::error::bad_descriptor;
  if (auto code = err.Code()) return code;
  if (err.Is(ErrCipherExhausted())) return {static_cast<int>(Errc::cipher_exhausted), TheCategory()};
  return {static_cast<int>(Errc::frame_error), TheCategory()};
}

Conn::Conn(std::unique_ptr<util::Conn> conn, Channel channel)
    : conn_(std::move(conn)),
      tx_(std::move(channel.tx)),
      rx_(std::move(channel.rx)),
      version_(channel.version),
      peer_(channel.peer),
      handshake_hash_(channel.handshake_hash) {}

asio::awaitable<IOResult> Conn::Read(std::span<uint8_t> out) {
  // The closed check comes first, so even a zero-length read on a closed Conn reports ErrClosed.
  if (rx_.closed()) co_return IOResult{0, util::ErrClosed()};
  if (out.empty()) co_return IOResult{};
  while (rx_.Pending().empty()) {
    auto decrypted = rx_.DecryptOne();
    if (!decrypted.ok()) co_return IOResult{0, decrypted.error()};
    // A false result means no whole frame is buffered yet, so more ciphertext is read.
    if (*decrypted) continue;  // an empty frame yields nothing: go on to the next
    const auto space = rx_.ReadSpace();
    auto [ec, n] = co_await conn_->async_read_some(asio::buffer(space.data(), space.size()), util::kAwaitTuple);
    // Committing before checking ec keeps any bytes that arrived together with an error.
    rx_.Commit(n);
    if (ec) co_return IOResult{0, StreamError(ec)};
    if (rx_.closed()) co_return IOResult{0, util::ErrClosed()};
  }
  const auto pending = rx_.Pending();
  // Copies at most out.size() bytes; the rest stays pending for the next Read.
  const size_t n = std::min(out.size(), pending.size());
  std::memcpy(out.data(), pending.data(), n);
  rx_.Consume(n);
  co_return IOResult{n, {}};
}

asio::awaitable<IOResult> Conn::Write(std::span<const uint8_t> data) {
  // Refuses to send anything once the sending side has failed or closed.
  if (util::Error err = tx_.Check()) co_return IOResult{0, err};
  // One pooled buffer is reused for every frame and goes back to the pool when Write returns.
  PooledBuffer buf = PooledBuffer::Get();
  size_t sent = 0;
  while (sent < data.size()) {
    // Seals as much of the remaining data as fits in one frame and returns that frame's total
    // length.
    auto frame = tx_.SealFrame(data.subspan(sent), *buf);
    if (!frame.ok()) {
      tx_.Fail(frame.error());
      co_return IOResult{sent, frame.error()};
    }
    auto [ec, written] = co_await asio::async_write(*conn_, asio::buffer(buf.data(), *frame), util::kAwaitTuple);
    if (ec) {
      util::Error err = StreamError(ec);
      // A failed write may leave part of a frame on the stream, so the sending side is failed for
      // good.
      tx_.FailPartialWrite(err);
      co_return IOResult{sent, err};
    }
    // Counts plaintext only. A frame of kHeaderLen + 100 + kTagSize bytes adds 100, so `sent` is
    // the plaintext written in full before any error.
    sent += *frame - kHeaderLen - kTagSize;
  }
  co_return IOResult{sent, {}};
}

util::Error Conn::Close() {
  // The underlying connection's close error is returned. Marking rx_ closed makes later Reads
  // return ErrClosed.
  util::Error err = conn_->Close();
  rx_.Close();
  tx_.Close();
  return err;
}

void Conn::StartRead(asio::mutable_buffer buffer, Handler handler) {
  // Binding the handler's cancellation slot to the spawned coroutine lets cancelling the handler
  // cancel the operation. The coroutine's exception pointer is ignored. The caller's buffer must
  // stay valid until the handler runs.
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::span<uint8_t> out(static_cast<uint8_t*>(buffer.data()), buffer.size());
  asio::co_spawn(get_executor(), Read(out),
                 asio::bind_cancellation_slot(slot, [h = std::move(handler)](std::exception_ptr, IOResult r) mutable {
                   std::move(h)(ErrorCode(r.err), r.n);
                 }));
}

void Conn::StartWrite(asio::const_buffer buffer, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  std::span<const uint8_t> data(static_cast<const uint8_t*>(buffer.data()), buffer.size());
  asio::co_spawn(get_executor(), Write(data),
                 asio::bind_cancellation_slot(slot, [h = std::move(handler)](std::exception_ptr, IOResult r) mutable {
                   std::move(h)(ErrorCode(r.err), r.n);
                 }));
}

// Reads the fixed-size header, asks the continuation how long the body is, reads that many bytes,
// and lets Finish produce the Channel.
asio::awaitable<util::Result<std::unique_ptr<Conn>>> ContinueClientHandshake(ClientContinuation continuation,
                                                                            util::Context ctx,
                                                                            std::unique_ptr<util::Conn> conn) {
  util::CancelScope scope(ctx);
  util::Error err;
  std::array<uint8_t, kHeaderLen> header;
  auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(header), scope.token());
  if (ec) {
    err = util::Errorf("reading response header: %w", StreamError(ec, &ctx));
  } else if (auto body_len = continuation.ReadHeader(header); !body_len.ok()) {
    err = body_len.error();
  } else {
    std::vector<uint8_t> body(*body_len);
    auto [body_ec, body_n] = co_await asio::async_read(*conn, asio::buffer(body), scope.token());
    if (body_ec) {
      err = StreamError(body_ec, &ctx);
    } else if (auto channel = continuation.Finish(body); !channel.ok()) {
      err = channel.error();
    } else {
      co_return std::make_unique<Conn>(std::move(conn), std::move(*channel));
    }
  }
  // Reached on every failure: the continuation is abandoned and the connection closed before the
  // error is returned.
  continuation.Abandon();
  conn->Close().IgnoreError();
  co_return err;
}

// If the caller already read the initiation, no read is done here. refuse sends the error message
// to the peer and closes the connection; the result of that write is not checked.
asio::awaitable<util::Result<std::unique_ptr<Conn>>> Server(util::Context ctx, std::unique_ptr<util::Conn> conn,
                                                           const key::MachinePrivate& server_key,
                                                           std::optional<InitiationMessage> initiation,
                                                           uint16_t min_version, uint16_t max_version) {
  util::CancelScope scope(ctx);
  auto refuse = [&](const util::Error& err) -> asio::awaitable<util::Error> {
    const auto msg = ErrorMessage(err.Message());
    co_await asio::async_write(*conn, asio::buffer(msg), scope.token());
    conn->Close().IgnoreError();
    co_return err;
  };
  if (!initiation) {
    InitiationMessage msg;
    // The header is read and checked on its own, so a bad header is refused before the payload is
    // read.
    auto [ec, n] = co_await asio::async_read(*conn, asio::buffer(msg.data(), kInitiationHeaderLen), scope.token());
    if (ec) {
      conn->Close().IgnoreError();
      co_return util::Errorf("reading handshake initiation: %w", StreamError(ec, &ctx));
    }
    if (util::Error err = CheckInitiationHeader(msg)) co_return co_await refuse(err);
    auto [body_ec, body_n] = co_await asio::async_read(
        *conn, asio::buffer(msg.data() + kInitiationHeaderLen, kInitiationPayloadLen), scope.token());
    if (body_ec) {
      conn->Close().IgnoreError();
      co_return util::Errorf("reading handshake initiation: %w", StreamError(body_ec, &ctx));
    }
    initiation = msg;
  }
  // A handshake that cannot be answered is refused with its error, and the peer is sent the
  // message.
  auto hs = RespondToInitiation(*initiation, server_key, min_version, max_version);
  if (!hs.ok()) co_return co_await refuse(hs.error());
  auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(hs->response), scope.token());
  if (ec) {
    conn->Close().IgnoreError();
    co_return util::Errorf("writing handshake response: %w", StreamError(ec, &ctx));
  }
  co_return std::make_unique<Conn>(std::move(conn), std::move(hs->channel));
}

}  // namespace controlbase
