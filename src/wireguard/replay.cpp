#include "wireguard/replay.h"

namespace wireguard {

bool ReplayFilter::Accept(uint64_t counter, uint64_t limit) {
  if (counter >= limit) return false;
  uint64_t block = counter / kBlockBits;
  if (!seen_any_ || counter > last_) {
    // Moving forward clears the blocks that the window slides over; a fresh
    // filter is all clear already.
    if (seen_any_) {
      uint64_t current = last_ / kBlockBits;
      uint64_t advance = block - current;
      if (advance > kBlocks) advance = kBlocks;
      for (uint64_t i = 1; i <= advance; ++i) blocks_[(current + i) % kBlocks] = 0;
    }
    last_ = counter;
    seen_any_ = true;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  uint64_t& bits = blocks_[block % kBlocks];
  uint64_t mask = uint64_t{1} << (counter % kBlockBits);
  if (bits & mask) return false;
  bits |= mask;
  return true;
}

void ReplayFilter::Reset() {
  last_ = 0;
  seen_any_ = false;
  blocks_.fill(0);
}

}  // namespace wireguard
