// A UPnP root device description, reduced to what port mapping needs: the
// device's names and every service with its type and control URL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "net/portmapper/ssdp.h"
#include "util/errors.h"

namespace portmapper {

inline constexpr std::string_view kWANIPConn2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
inline constexpr std::string_view kWANIPConn1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
inline constexpr std::string_view kWANPPPConn1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
inline constexpr std::string_view kLegacyWANPPPConn1 = "urn:dslforum-org:service:WANPPPConnection:1";
inline constexpr std::string_view kLegacyWANIPConn1 = "urn:dslforum-org:service:WANIPConnection:1";

struct UPnPService {
  std::string ServiceType;
  std::string ControlURL;  // absolute
};

struct UPnPDevice {
  std::string DescURL;
  std::string FriendlyName;
  std::string Manufacturer;
  std::vector<UPnPService> Services;  // in document order
};

// Parses a description fetched from `loc`; relative control URLs are
// resolved against its URLBase or `loc`.
util::Result<UPnPDevice> ParseDeviceDescription(std::string_view xml, const UPnPLocation& loc);

// The WAN connection services port mapping speaks, best first:
// WANIPConnection:2, WANIPConnection:1, WANPPPConnection:1, then the two
// older dslforum types. `legacy` counts the older ones.
std::vector<UPnPService> WANServices(const UPnPDevice& dev, int* legacy = nullptr);

}  // namespace portmapper
