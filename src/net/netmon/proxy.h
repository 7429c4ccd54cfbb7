// The proxy settings a snapshot records.
#pragma once

#include <string>

namespace netmon {

// The proxy the host's settings give for an HTTPS request to the default
// control server, without credentials; empty when requests go direct or the
// settings cannot be used.
std::string ProxyForDefaultControlServer();

// The proxy auto-configuration URL of the host's settings; empty when none
// (always on Linux, which has no such setting).
std::string SystemPACURL();

}  // namespace netmon
