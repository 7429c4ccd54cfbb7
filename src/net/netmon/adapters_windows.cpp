#include "net/netmon/adapters_windows.h"

#include "util/format.h"

namespace netmon {

util::Result<std::string> GetAdapters(ULONG family) {
  ULONG size = 16 * 1024;
  std::string buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the calls; a few tries settle it.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    buf.resize(size);
    rc = GetAdaptersAddresses(family, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc == ERROR_NO_DATA) return std::string();
  if (rc != NO_ERROR) return util::Errorf("GetAdaptersAddresses: error %d", int(rc));
  return buf;
}

}  // namespace netmon
