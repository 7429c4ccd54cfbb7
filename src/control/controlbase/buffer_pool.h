// Process-wide pool of 4096-byte message buffers: a connection holds one only
// while it has a partial frame or an outgoing frame in hand, so idle
// connections hold none.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "control/controlbase/messages.h"

namespace controlbase {

using MessageBuffer = std::array<uint8_t, kMaxMessageSize>;

// A buffer drawn from the pool; returned to it when destroyed.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&&) noexcept = default;
  PooledBuffer& operator=(PooledBuffer&& other) noexcept;
  ~PooledBuffer() { Release(); }

  static PooledBuffer Get();
  explicit operator bool() const { return buf_ != nullptr; }
  MessageBuffer& operator*() const { return *buf_; }
  uint8_t* data() const { return buf_->data(); }
  // Hands the buffer back to the pool early.
  void Release();

 private:
  std::unique_ptr<MessageBuffer> buf_;
};

}  // namespace controlbase
