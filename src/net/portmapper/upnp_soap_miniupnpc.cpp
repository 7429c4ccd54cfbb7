/*
 * Thin wrappers over miniupnpc's SOAP calls against one UPnP service, addressed by its control URL
 * and service type. Each wrapper returns the library's status code and fills its out-parameter
 * only on UPNPCOMMAND_SUCCESS, so callers must check the code before reading the output. Every
 * mapping added or deleted here is UDP. On the kWANIPConn2 service type the router may choose
 * another external port, which AddPortMapping reports through gotPort.
 */
#include <cstdlib>

#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include "net/portmapper/upnp_soap.h"

namespace portmapper::soap {

int GetExternalIPAddress(const UPnPService& s, std::string* ip) {
  char buf[64] = {};  // the library writes at most 16 bytes
  const int rc = UPNP_GetExternalIPAddress(s.ControlURL.c_str(), s.ServiceType.c_str(), buf);
  if (rc == UPNPCOMMAND_SUCCESS) *ip = buf;
  return rc;
}

int GetStatusInfo(const UPnPService& s, std::string* status) {
  char st[64] = {}, lastErr[64] = {};
  unsigned int uptime = 0;
  const int rc = UPNP_GetStatusInfo(s.ControlURL.c_str(), s.ServiceType.c_str(), st, &uptime, lastErr);
  if (rc == UPNPCOMMAND_SUCCESS) *status = st;
  return rc;
}

int AddPortMapping(const UPnPService& s, uint16_t ext, uint16_t internal, const std::string& client,
                   uint32_t leaseSec, uint16_t* gotPort) {
  const std::string extS = std::to_string(ext), inS = std::to_string(internal), lease = std::to_string(leaseSec);
  // Only kWANIPConn2 uses AddAnyPortMapping, which lets the router grant a different external
  // port. The reply text is parsed back; if it is not a number in 1..65535 (strtol gives 0 for
  // empty text), the requested ext is reported instead.
  if (s.ServiceType == kWANIPConn2) {
    char reserved[16] = {};  // the library writes at most 6 bytes
    const int rc = UPNP_AddAnyPortMapping(s.ControlURL.c_str(), s.ServiceType.c_str(), extS.c_str(), inS.c_str(),
                                          client.c_str(), kMappingDescription, "UDP", nullptr, lease.c_str(),
                                          reserved);
    if (rc == UPNPCOMMAND_SUCCESS) {
      const long p = std::strtol(reserved, nullptr, 10);
      *gotPort = (p > 0 && p < 65536) ? static_cast<uint16_t>(p) : ext;
    }
    return rc;
  }
  // Other service types use the plain call, which maps exactly ext or fails, so ext is what gets
  // reported.
  const int rc = UPNP_AddPortMapping(s.ControlURL.c_str(), s.ServiceType.c_str(), extS.c_str(), inS.c_str(),
                                     client.c_str(), kMappingDescription, "UDP", nullptr, lease.c_str());
  if (rc == UPNPCOMMAND_SUCCESS) *gotPort = ext;
  return rc;
}

int DeletePortMapping(const UPnPService& s, uint16_t ext) {
  const std::string extS = std::to_string(ext);
  return UPNP_DeletePortMapping(s.ControlURL.c_str(), s.ServiceType.c_str(), extS.c_str(), "UDP", nullptr);
}

// strupnperror may return null for a code it does not know; an unknown code 42 then becomes "UPnP
// error 42".
std::string ErrorText(int code) {
  const char* s = strupnperror(code);
  return s ? s : "UPnP error " + std::to_string(code);
}

}  // namespace portmapper::soap
