// Splitting and joining "host:port" texts, with IPv6 hosts in square
// brackets, worded like the error messages users know from such programs.
#pragma once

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

}  // namespace util
