// The SOAP actions of a gateway's WAN connection service. Each call blocks
// on the network (seconds at worst): run them off the node's loop. Results
// are 0 for success, a UPnP error code from the gateway, or a negative code
// for a local or HTTP failure.
#pragma once

#include <cstdint>
#include <string>

#include "net/portmapper/upnp_desc.h"

namespace portmapper::soap {

inline constexpr const char* kMappingDescription = "lanternix-portmap";

int GetExternalIPAddress(const UPnPService& s, std::string* ip);
// `status` is "Connected", "Up", ...
int GetStatusInfo(const UPnPService& s, std::string* status);
// AddAnyPortMapping on WANIPConnection:2 (the gateway picks the port, which
// is stored in `*gotPort`), AddPortMapping elsewhere (`*gotPort` = ext).
int AddPortMapping(const UPnPService& s, uint16_t ext, uint16_t internal, const std::string& client,
                   uint32_t leaseSec, uint16_t* gotPort);
int DeletePortMapping(const UPnPService& s, uint16_t ext);
// The text of an error code.
std::string ErrorText(int code);

}  // namespace portmapper::soap
