/*
 * Implements the buffered frame reader, the batching frame writer and the deadline that closes a
 * connection whose read or write runs too long. The reader keeps a window start_..end_ in one
 * buffer, hands payloads out in place and discards them (peeked_) only when the next read starts;
 * payloads larger than the buffer go into large_. The writer appends frames to pending_; the
 * single task inside Flush swaps them into inflight_, writes them, and cancels drained_ to wake
 * waiters. The deadline's State is shared with its timer callback, so a callback that runs after
 * the IODeadline is gone still sees stopped.
 */
#include "zeze/stream.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "util/context.h"
#include "util/format.h"

namespace zeze {

namespace {
}

struct IODeadline::State {
  explicit State(asio::any_io_executor ex) : timer(ex) {}
  asio::steady_timer timer;
  std::weak_ptr<util::Conn> conn;
  std::chrono::steady_clock::time_point at{};
  uint64_t gen = 0;  // of the wait that counts; older ones were cancelled
  bool armed = false, active = false, expired = false, stopped = false;

  // A new gen makes any earlier wait ignore its completion. If the deadline was moved later
  // meanwhile, the wait re-arms instead of closing: Start(5s) at T arms for T+5, Start(10s) at T+3
  // only stores T+13, and the wait firing at T+5 re-arms for T+13.
  static void Arm(const std::shared_ptr<State>& self) {
    self->armed = true;
    const uint64_t gen = ++self->gen;
    self->timer.expires_at(self->at);
    self->timer.async_wait([self, gen](boost::system::error_code) {
      if (gen != self->gen) return;
      self->armed = false;
      if (self->stopped || !self->active) return;
      if (std::chrono::steady_clock::now() < self->at) return Arm(self);
      self->expired = true;
      if (auto c = self->conn.lock()) c->Close().IgnoreError();
    });
  }
};

// The connection is held weakly so the deadline never keeps it alive.
IODeadline::IODeadline(const std::shared_ptr<util::Conn>& conn)
    : state_(std::make_shared<State>(conn->get_executor())) {
  state_->conn = conn;
}

IODeadline::~IODeadline() {
  // stopped is set before cancelling because the cancelled wait still runs its callback with the
  // current gen.
  state_->stopped = true;
  state_->timer.cancel();
}

void IODeadline::Start(std::chrono::steady_clock::duration timeout) {
  state_->at = std::chrono::steady_clock::now() + timeout;
  state_->active = true;
  // A later deadline waits for the armed timer; an earlier one re-arms it.
  if (!state_->armed || state_->at < state_->timer.expiry()) State::Arm(state_);
}

// The timer keeps running; when it fires while inactive it only disarms.
void IODeadline::Stop() { state_->active = false; }

bool IODeadline::Expired() const { return state_->expired; }

FrameReader::FrameReader(std::shared_ptr<util::Conn> conn, size_t buffer_size)
    : conn_(std::move(conn)), buf_(buffer_size) {}

FrameReader::~FrameReader() = default;

util::Error FrameReader::ReadError(const boost::system::error_code& ec) const {
  // Checked first because a closed connection fails the read with some other error, which is
  // reported instead as a timeout.
  if (deadline_ && deadline_->Expired()) return util::Error::New("i/o timeout");
  if (ec == asio::error::eof) return util::ErrEOF();
  return util::Error::FromCode(ec, ec.message());
}

// Makes `n` (at most the buffer size) bytes available at start_.
asio::awaitable<util::Error> FrameReader::Fill(size_t n) {
  // Compacts only when the space after start_ cannot hold n; each read takes as much as fits, so
  // surplus bytes stay buffered for the next frame. EOF with nothing buffered is a clean end.
  if (end_ - start_ >= n) co_return util::Error();
  if (buf_.size() - start_ < n) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  while (end_ - start_ < n) {
    auto [ec, got] = co_await conn_->async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), util::kAwaitTuple);
    end_ += got;
    if (ec && end_ - start_ < n) {
      if (ec == asio::error::eof && end_ > start_) co_return util::Error::New("unexpected EOF");
      co_return ReadError(ec);
    }
  }
  co_return util::Error();
}

asio::awaitable<util::Result<FrameReader::Frame>> FrameReader::ReadFrame(size_t limit, TooLarge too_large,
                                                                          std::chrono::steady_clock::duration timeout) {
  // The previous payload is discarded only here, keeping its span valid until this call.
  start_ += peeked_;
  peeked_ = 0;
  IODeadline* deadline = nullptr;
  if (timeout.count() > 0) {
    if (!deadline_) deadline_ = std::make_unique<IODeadline>(conn_);
    deadline = deadline_.get();
    deadline->Start(timeout);
  }
  // Stops the deadline on every return path, errors included.
  struct StopReading {
    IODeadline* d;
    ~StopReading() {
      if (d) d->Stop();
    }
  } stop{deadline};

  if (auto err = co_await Fill(kFrameHeaderLen)) co_return err;
  const FrameHeader h = ParseFrameHeader(std::span<const uint8_t, kFrameHeaderLen>(buf_.data() + start_, kFrameHeaderLen));
  if (h.length > limit) co_return too_large(h.length, limit);
  start_ += kFrameHeaderLen;
  if (h.length <= buf_.size()) {
    // The end of the stream inside a frame is never a clean end.
    if (auto err = co_await Fill(h.length)) co_return err.Is(util::ErrEOF()) ? util::Error::New("unexpected EOF") : err;
    peeked_ = h.length;
    co_return Frame{h.type, std::span<const uint8_t>(buf_.data() + start_, h.length)};
  }
  // Moves the buffered part of the payload into large_, empties the buffer and reads the rest
  // directly, so no bytes past the frame are read.
  large_.resize(h.length);
  const size_t have = end_ - start_;
  std::memcpy(large_.data(), buf_.data() + start_, have);
  start_ = end_ = 0;
  size_t got = have;
  while (got < large_.size()) {
    auto [ec, n] = co_await conn_->async_read_some(asio::buffer(large_.data() + got, large_.size() - got), util::kAwaitTuple);
    got += n;
    if (ec && got < large_.size()) co_return ec == asio::error::eof ? util::Error::New("unexpected EOF") : ReadError(ec);
  }
  co_return Frame{h.type, std::span<const uint8_t>(large_)};
}

FrameWriter::FrameWriter(std::shared_ptr<util::Conn> conn)
    : conn_(std::move(conn)), drained_(conn_->get_executor(), asio::steady_timer::time_point::max()) {}

asio::awaitable<util::Error> FrameWriter::WriteFrame(FrameType type, std::span<const uint8_t> head,
                                                     std::span<const uint8_t> body) {
  if (err_) co_return err_;
  AppendFrame(pending_, type, {head, body});
  if (!writing_) co_return co_await Flush();
  // Another task is writing and will pick this frame up; wait only while
  // the backlog is too large.
  while (writing_ && !err_ && pending_.size() > kMaxBacklog) co_await drained_.async_wait(util::kAwaitTuple);
  co_return err_;
}

void FrameWriter::SetWriteTimeout(std::chrono::steady_clock::duration timeout) {
  write_timeout_ = timeout;
  if (timeout.count() > 0 && !deadline_) deadline_ = std::make_unique<IODeadline>(conn_);
  // A timeout of zero or less drops the deadline, leaving writes untimed.
  if (timeout.count() <= 0) deadline_.reset();
}

bool FrameWriter::Queue(FrameType type, std::span<const uint8_t> head, std::span<const uint8_t> body) {
  // The size check comes before the append, so one frame may push pending_ past kMaxBacklog; the
  // next Queue then fails.
  if (err_ || pending_.size() > kMaxBacklog) return false;
  AppendFrame(pending_, type, {head, body});
  return true;
}

asio::awaitable<util::Error> FrameWriter::Flush() {
  // A second caller never starts a parallel write; the running Flush sends its frames.
  if (writing_) co_return err_;
  writing_ = true;
  while (!pending_.empty() && !err_) {
    inflight_.clear();
    // Frames queued during the write land in the emptied pending_ and go out on the next pass.
    std::swap(inflight_, pending_);
    if (deadline_) deadline_->Start(write_timeout_);
    auto [ec, n] = co_await asio::async_write(*conn_, asio::buffer(inflight_), util::kAwaitTuple);
    if (deadline_) deadline_->Stop();
    if (ec && deadline_ && deadline_->Expired()) err_ = util::Error::New("write: i/o timeout");
    else if (ec) err_ = util::Error::FromCode(ec, util::Sprintf("write: %s", ec.message()));
    drained_.cancel();
  }
  writing_ = false;
  drained_.cancel();
  co_return err_;
}

}  // namespace zeze
