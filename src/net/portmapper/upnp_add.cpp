/*
 * Chooses the external port to request and runs a UPnP add callback, retrying once with lease 0 on
 * errors 402 and 725.
 */
#include "net/portmapper/upnp_add.h"

namespace portmapper {

uint16_t UPnPSuggestedPort(uint16_t prev, std::mt19937& rng) {
  if (prev >= 1024) return prev;
  // The range is 1024 to 65534 (1024 + 64510).
  return static_cast<uint16_t>(1024 + std::uniform_int_distribution<int>(0, 64510)(rng));
}

UPnPAddResult AddWithLeaseFallback(const std::function<int(uint32_t lease)>& add) {
  UPnPAddResult r;
  r.rc = add(kUPnPLeaseSec);
  if (r.rc == 402 || r.rc == 725) {
    r.retriedFor = r.rc;
    r.rc = add(0);
  }
  return r;
}

}  // namespace portmapper
