// Transport nonces: four zero bytes, then a big-endian 64-bit counter that
// starts at zero for each direction. The last counter value is never used.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "util/panic.h"

namespace controlbase {

class Nonce {
 public:
  Nonce() = default;
  explicit Nonce(uint64_t counter) : counter_(counter) {}

  bool Valid() const { return counter_ != std::numeric_limits<uint64_t>::max(); }
  void Increment() {
    if (!Valid()) util::Panic("attempted to increment an exhausted nonce");
    ++counter_;
  }
  uint64_t counter() const { return counter_; }
  std::array<uint8_t, 12> Bytes() const {
    std::array<uint8_t, 12> b{};
    for (int i = 0; i < 8; ++i) b[4 + i] = static_cast<uint8_t>(counter_ >> (56 - 8 * i));
    return b;
  }

 private:
  uint64_t counter_ = 0;
};

}  // namespace controlbase
