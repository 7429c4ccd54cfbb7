/*
 * Carries records over the established channel, each record a type-4 header and a
 * ChaCha20-Poly1305 ciphertext sealed with a counter nonce. TxState seals one frame per call and,
 * after an error, keeps failing with the first error. RxState takes bytes through ReadSpace and
 * Commit into a pooled buffer. DecryptOne then opens one complete frame in place and exposes its
 * plaintext as Pending until the next call.
 */
#include "control/controlbase/transport.h"

#include <algorithm>
#include <cstring>

#include "util/format.h"

namespace controlbase {

const util::Error& ErrCipherExhausted() {
  static const util::Error e = util::Error::New("cipher exhausted, no more nonces available for current key");
  return e;
}

util::Error TxState::Check() const {
  // The first recorded error is returned ahead of the closed check.
  if (err_) return err_;
  if (!cipher_) return util::ErrClosed();
  return {};
}

util::Result<size_t> TxState::SealFrame(std::span<const uint8_t> plaintext,
                                        std::span<uint8_t, kMaxMessageSize> frame) {
  if (util::Error err = Check()) return err;
  // Longer plaintext is cut to 4077 bytes. A 5000-byte input seals 4077 bytes into a 4096-byte
  // frame, and the returned length shows how much was taken.
  plaintext = plaintext.first(std::min(plaintext.size(), kMaxPlaintextSize));
  // The last counter value is never used; reaching it closes the sender for good.
  if (!nonce_.Valid()) {
    Fail(ErrCipherExhausted());
    return ErrCipherExhausted();
  }
  const size_t ciphertext_len = plaintext.size() + kTagSize;
  frame[0] = kMsgTypeRecord;
  PutUint16(&frame[1], static_cast<uint16_t>(ciphertext_len));
  // Seals directly after the 3-byte header inside `frame`.
  cipher_->Seal(nonce_.Bytes(), {}, plaintext, frame.data() + kHeaderLen);
  nonce_.Increment();
  return kHeaderLen + ciphertext_len;
}

void TxState::Fail(const util::Error& err) {
  cipher_.reset();
  // Only the first error is kept, even if Fail runs again.
  if (!err_) err_ = err;
}

void TxState::FailPartialWrite(const util::Error& stream_err) {
  Fail(util::Errorf("cipher state desynchronized due to partial write (%w)", stream_err));
}

void RxState::Close() {
  cipher_.reset();
  pending_ = {};
}

void RxState::Consume(size_t n) {
  pending_ = pending_.subspan(std::min(n, pending_.size()));
  if (pending_.empty()) pending_ = {};
}

util::Result<bool> RxState::DecryptOne() {
  // Pending is cleared first because the buffer it points into may move or be released below.
  pending_ = {};
  if (closed()) return util::ErrClosed();
  const size_t held = n_ - next_;
  if (held >= kHeaderLen) {
    // The frame length is the header plus the 16-bit length at bytes 1 and 2 of the frame.
    const size_t frame_len = kHeaderLen + GetUint16(buf_.data() + next_ + 1);
    if (held >= frame_len) {
      const size_t start = next_;
      next_ += frame_len;
      if (util::Error err = DecryptFrame(start, next_)) return err;
      return true;
    }
  }
  // Move the partial frame to the front so the rest of it fits behind it.
  if (next_ > 0 && buf_) {
    std::memmove(buf_.data(), buf_.data() + next_, held);
    n_ = held;
    next_ = 0;
  }
  // When no bytes are held, the pooled buffer is released and reads go back to the small header
  // buffer.
  if (n_ == 0) buf_.Release();
  if (n_ >= kHeaderLen) {
    const size_t frame_len = kHeaderLen + GetUint16(buf_.data() + 1);
    // The length field can announce up to 65538 bytes, and anything over 4096 is refused as soon
    // as the header is present.
    if (frame_len > kMaxMessageSize)
      return util::Error::WithDetail(
          util::Sprintf("requested read of %d bytes exceeds max allowed Noise frame size", frame_len),
          ReadTooBig{frame_len});
  }
  return false;
}

std::span<uint8_t> RxState::ReadSpace() {
  // With no pooled buffer, reads land in hdr_ after the bytes already there.
  if (!buf_) return std::span(hdr_).subspan(hdr_n_);
  return std::span(*buf_).subspan(n_);
}

void RxState::Commit(size_t n) {
  if (n == 0) return;
  if (!buf_) {
    hdr_n_ += n;
    // The first nonzero commit moves the header bytes into a pooled buffer, so later reads append
    // there.
    buf_ = PooledBuffer::Get();
    std::memcpy(buf_.data(), hdr_, hdr_n_);
    n_ = hdr_n_;
    next_ = 0;
    hdr_n_ = 0;
    return;
  }
  n_ += n;
}

util::Error RxState::DecryptFrame(size_t start, size_t end) {
  uint8_t* frame = buf_.data() + start;
  if (frame[0] != kMsgTypeRecord)
    return util::Errorf("received message with unexpected type %d, want %d", frame[0], int{kMsgTypeRecord});
  if (!nonce_.Valid()) return ErrCipherExhausted();
  std::span<const uint8_t> ciphertext(frame + kHeaderLen, end - start - kHeaderLen);
  // The plaintext is written over the ciphertext in place, just after the header.
  if (ciphertext.size() < kTagSize || !cipher_->Open(nonce_.Bytes(), {}, ciphertext, frame + kHeaderLen)) {
    // A forged or damaged frame: nothing after it can be trusted.
    Close();
    return ErrAuthFailed();
  }
  nonce_.Increment();
  // Pending points into buf_ and stays valid only until the next DecryptOne.
  pending_ = std::span<const uint8_t>(frame + kHeaderLen, ciphertext.size() - kTagSize);
  return {};
}

}  // namespace controlbase
