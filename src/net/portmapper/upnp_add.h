// The parts of adding a UPnP port mapping that do not talk to the gateway:
// which external port to ask for, and the retry for gateways that take
// only permanent mappings.
#pragma once

#include <cstdint>
#include <functional>
#include <random>

namespace portmapper {

constexpr uint32_t kUPnPLeaseSec = 7200;

// The previous external port, or a random one of at least 1024 when there
// was none (or it was privileged).
uint16_t UPnPSuggestedPort(uint16_t prev, std::mt19937& rng);

struct UPnPAddResult {
  int rc = 0;          // of the last attempt
  int retriedFor = 0;  // the error that made it retry with lease 0; 0: none
};
// Calls `add(lease)` with the usual lease and, when the gateway refuses a
// limited lease (UPnP errors 402 and 725), once more with lease 0.
UPnPAddResult AddWithLeaseFallback(const std::function<int(uint32_t lease)>& add);

}  // namespace portmapper
