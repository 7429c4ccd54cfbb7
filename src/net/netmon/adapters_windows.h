// The IP Helper API's adapter list, read into one buffer.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <string>

#include "util/errors.h"

namespace netmon {

// The adapters with their unicast addresses; the first adapter is at the
// start of the buffer (none when it is empty).
util::Result<std::string> GetAdapters(ULONG family);

inline const IP_ADAPTER_ADDRESSES* FirstAdapter(const std::string& buf) {
  return buf.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data());
}

}  // namespace netmon
