// The byte-stream side of a relay connection, shared by both ends: a
// buffered frame reader that hands payloads out in place, and a frame writer
// that serialises whole frames and flushes them at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "util/conn.h"
#include "util/errors.h"
#include "zeze/frame.h"

namespace zeze {

namespace asio = boost::asio;

inline constexpr size_t kBufferSize = 4096;

// Closes a connection when an operation outlives its deadline. Moving the
// deadline is a store; the one timer re-arms itself lazily, so per-frame
// deadlines cost no timer operations.
class IODeadline {
 public:
  explicit IODeadline(const std::shared_ptr<util::Conn>& conn);
  ~IODeadline();
  // Marks an operation as running until `timeout` from now.
  void Start(std::chrono::steady_clock::duration timeout);
  void Stop();
  // Whether the deadline has closed the connection.
  bool Expired() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Reads frames from a connection. A payload that fits the buffer is handed
// out in place and is valid until the next read; a larger one is copied.
class FrameReader {
 public:
  struct Frame {
    uint8_t type = 0;
    std::span<const uint8_t> payload;
  };

  explicit FrameReader(std::shared_ptr<util::Conn> conn, size_t buffer_size = kBufferSize);
  ~FrameReader();

  using TooLarge = util::Error (*)(uint32_t length, size_t limit);

  // The next frame; one whose payload exceeds `limit` fails with the error
  // `too_large` makes and leaves the stream unusable. With a non-zero
  // timeout the connection is closed when no frame has arrived by then, and
  // the read fails with "i/o timeout".
  asio::awaitable<util::Result<Frame>> ReadFrame(size_t limit, TooLarge too_large,
                                                 std::chrono::steady_clock::duration timeout = {});

 private:
  asio::awaitable<util::Error> Fill(size_t n);
  util::Error ReadError(const boost::system::error_code& ec) const;

  std::shared_ptr<util::Conn> conn_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  size_t peeked_ = 0;  // bytes handed out by the last read, still to discard
  std::vector<uint8_t> large_;
  std::unique_ptr<IODeadline> deadline_;
};

// Writes whole frames. Concurrent writers never interleave: a frame queued
// while another write is in flight goes out with the next write. The first
// write error is kept and returned by every later write.
class FrameWriter {
 public:
  explicit FrameWriter(std::shared_ptr<util::Conn> conn);

  // Queues one frame and waits until it (or a batch holding it) is written,
  // or, when another task is writing, until the backlog is small enough.
  asio::awaitable<util::Error> WriteFrame(FrameType type, std::span<const uint8_t> head = {},
                                          std::span<const uint8_t> body = {});
  util::Error Err() const { return err_; }
  // Closes the connection when one write stays unfinished for `timeout`
  // (the peer stopped reading); the write then fails with "i/o timeout".
  void SetWriteTimeout(std::chrono::steady_clock::duration timeout);
  // Bytes queued and not yet written.
  size_t Backlog() const { return pending_.size() + (writing_ ? inflight_.size() : 0); }

  // Queues one frame without waiting; false (and nothing queued) when the
  // writer has failed or its backlog is full. Someone must then Flush.
  bool Queue(FrameType type, std::span<const uint8_t> head = {}, std::span<const uint8_t> body = {});
  bool Writing() const { return writing_; }
  // Writes everything queued, including what is queued meanwhile.
  asio::awaitable<util::Error> Flush();

 private:

  static constexpr size_t kMaxBacklog = 1 << 20;
  std::shared_ptr<util::Conn> conn_;
  std::vector<uint8_t> pending_, inflight_;
  bool writing_ = false;
  util::Error err_;
  asio::steady_timer drained_;
  std::chrono::steady_clock::duration write_timeout_{};
  std::unique_ptr<IODeadline> deadline_;
};

}  // namespace zeze
