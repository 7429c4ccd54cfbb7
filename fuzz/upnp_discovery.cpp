// What a UPnP gateway (or anyone on the LAN) sends back: an SSDP answer, and
// the device description its Location leads to. Every service kept has an
// absolute http control URL or one the caller refuses.
#include <cstdint>
#include <span>
#include <string_view>

#include "net/portmapper/ssdp.h"
#include "net/portmapper/upnp_desc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pm = portmapper;
  std::span<const uint8_t> in(data, size);
  (void)pm::MentionsIGD(in);
  if (auto r = pm::ParseSSDPResponse(in)) {
    if (r->Location.empty()) __builtin_trap();
    (void)pm::ParseUPnPLocation(r->Location);
  }
  const auto loc = *pm::ParseUPnPLocation("http://192.168.1.1:5000/rootDesc.xml");
  if (auto dev = pm::ParseDeviceDescription(std::string_view(reinterpret_cast<const char*>(data), size), loc)) {
    if (dev->Services.size() > 64) __builtin_trap();
    for (const auto& s : pm::WANServices(*dev)) {
      if (s.ControlURL.empty()) __builtin_trap();
      (void)pm::ParseUPnPLocation(s.ControlURL);
    }
  }
  return 0;
}
