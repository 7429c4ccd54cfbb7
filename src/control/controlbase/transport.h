// The two directions of an established channel, without I/O: TxState cuts
// plaintext into sealed frames, RxState collects bytes read from the stream
// and decrypts the frames they hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "control/controlbase/buffer_pool.h"
#include "control/controlbase/crypto.h"
#include "control/controlbase/messages.h"
#include "control/controlbase/nonce.h"
#include "util/errors.h"

namespace controlbase {

// "cipher exhausted, no more nonces available for current key"
const util::Error& ErrCipherExhausted();

// Detail of the error for a frame larger than a message buffer.
struct ReadTooBig {
  size_t requested;
};

class TxState {
 public:
  explicit TxState(const Key32& key, Nonce nonce = {}) : cipher_(std::in_place, key), nonce_(nonce) {}

  // Nil while frames may be sent; else the error every write reports first.
  util::Error Check() const;
  // Seals up to kMaxPlaintextSize bytes of `plaintext` as one frame at the
  // start of `frame` and returns the frame's length.
  util::Result<size_t> SealFrame(std::span<const uint8_t> plaintext, std::span<uint8_t, kMaxMessageSize> frame);
  // A write failed: no more frames may be sent. `err` becomes the sticky
  // error unless one is set already.
  void Fail(const util::Error& err);
  // The stream took only part of the frames: the peer's nonce no longer
  // matches ours, so every later write reports that.
  void FailPartialWrite(const util::Error& stream_err);
  void Close() { cipher_.reset(); }
  const Nonce& nonce() const { return nonce_; }

 private:
  std::optional<ChaChaPoly> cipher_;
  Nonce nonce_;
  util::Error err_;
};

class RxState {
 public:
  explicit RxState(const Key32& key, Nonce nonce = {}) : cipher_(std::in_place, key), nonce_(nonce) {}

  bool closed() const { return !cipher_.has_value(); }
  void Close();

  // Decrypted bytes not yet handed to the reader.
  std::span<const uint8_t> Pending() const { return pending_; }
  void Consume(size_t n);

  // Decrypts the next frame held: true when one was decrypted (its plaintext
  // is Pending(), possibly empty), false when more bytes must be read into
  // ReadSpace() first.
  util::Result<bool> DecryptOne();
  // Where the next bytes from the stream go; never empty after DecryptOne
  // returned false.
  std::span<uint8_t> ReadSpace();
  // `n` bytes were read into ReadSpace().
  void Commit(size_t n);
  // Whether a message buffer is held (only while bytes of a frame are).
  bool holds_buffer() const { return static_cast<bool>(buf_); }
  const Nonce& nonce() const { return nonce_; }

 private:
  util::Error DecryptFrame(size_t start, size_t end);

  std::optional<ChaChaPoly> cipher_;
  Nonce nonce_;
  PooledBuffer buf_;
  size_t n_ = 0;     // bytes held in buf_
  size_t next_ = 0;  // start of the unprocessed bytes
  std::span<const uint8_t> pending_;
  uint8_t hdr_[kHeaderLen] = {};
  size_t hdr_n_ = 0;
};

}  // namespace controlbase
