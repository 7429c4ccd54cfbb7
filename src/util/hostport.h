// Splitting and joining "host:port" texts, with IPv6 hosts in square
// brackets, worded like the error messages users know from such programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace util {

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". Errors read
// "address db: missing port in address" and the like.
Result<HostPort> SplitHostPort(std::string_view hostport);
// Joins host and port, bracketing a host that contains ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// A port number: decimal digits only, 0 to 65535. Anything else (empty,
// signs, spaces, larger values) fails with "address 99999: invalid port".
Result<uint16_t> ParsePort(std::string_view port);
// True when `port` names a service ("http") for the resolver to look up
// rather than a number: it begins with a letter and holds only letters,
// digits, "-" and "_". Every other port text goes through ParsePort.
bool IsServiceName(std::string_view port);

}  // namespace util
