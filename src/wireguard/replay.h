// The sliding window that refuses replayed transport counters. It keeps a
// ring of bit blocks so that moving the window forward clears whole blocks
// instead of shifting bits.
#pragma once

#include <array>
#include <cstdint>

namespace wireguard {

class ReplayFilter {
 public:
  static constexpr int kBlocks = 128;
  static constexpr uint64_t kBlockBits = 64;
  // Counters this far behind the highest one seen are still accepted once.
  static constexpr uint64_t kWindowSize = (kBlocks - 1) * kBlockBits;

  // Records `counter` and answers whether it is new and inside the window.
  // Call it only after the packet has authenticated, so that forged counters
  // cannot move the window.
  bool Accept(uint64_t counter, uint64_t limit);
  void Reset();

 private:
  uint64_t last_ = 0;
  bool seen_any_ = false;
  std::array<uint64_t, kBlocks> blocks_{};
};

}  // namespace wireguard
