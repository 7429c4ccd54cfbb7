// Fully populated records for the tests and the benchmark.
#pragma once

#include <array>
#include <cstdint>

#include "lantcfg/lantcfg.h"

namespace lantcfg::testdata {

// A key of type K whose bytes are all `fill`.
template <class K>
K FilledKey(uint8_t fill) {
  std::array<uint8_t, K::kSize> raw;
  raw.fill(fill);
  return K::FromRaw(raw);
}

Hostinfo FullHostinfo();
// A peer with every field set, numbered `id`.
Node FullNode(NodeID id);
// A map response with every field set and `peers` peers.
MapResponse FullMapResponse(int peers);

}  // namespace lantcfg::testdata
