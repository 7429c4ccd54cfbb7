/*
 * Splits and joins "host:port" strings and checks ports, with error texts of the form "address
 * <input>: <reason>". SplitHostPort separates at the last colon and requires brackets around any
 * host that contains a colon. JoinHostPort adds those brackets back, so the two round-trip.
 * ParsePort accepts decimal digits only, and IsServiceName tells a named port such as "http" from
 * a number.
 */
#include "util/hostport.h"

namespace util {

namespace {

Error addrError(std::string_view addr, std::string_view why) {
  return Error::New("address " + std::string(addr) + ": " + std::string(why));
}

}  // namespace

Result<HostPort> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The last colon separates the port, so "[fe80::1]:22" splits at the colon before 22.
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return addrError(hostport, kMissingPort);

  std::string_view host;
  size_t open_from = 0, close_from = 0;  // where stray brackets are looked for
  if (hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return addrError(hostport, "missing ']' in address");
    if (end + 1 == hostport.size()) return addrError(hostport, kMissingPort);
    // The ']' must be followed directly by the separating colon; another ':' there means a second
    // colon, anything else a missing port.
    if (end + 1 != colon) return addrError(hostport, hostport[end + 1] == ':' ? kTooManyColons : kMissingPort);
    host = hostport.substr(1, end - 1);
    open_from = 1;
    close_from = end + 1;
  } else {
    host = hostport.substr(0, colon);
    // An unbracketed host with a colon, such as "fd7a::1:22", is refused.
    if (host.find(':') != std::string_view::npos) return addrError(hostport, kTooManyColons);
  }
  // With brackets, the '[' at index 0 and the first ']' are skipped; any other bracket is stray.
  if (hostport.find('[', open_from) != std::string_view::npos)
    return addrError(hostport, "unexpected '[' in address");
  if (hostport.find(']', close_from) != std::string_view::npos)
    return addrError(hostport, "unexpected ']' in address");
  return HostPort{std::string(host), std::string(hostport.substr(colon + 1))};
}

Result<uint16_t> ParsePort(std::string_view port) {
  // Checked digit by digit: the system's own parsers skip spaces, take signs
  // and wrap large numbers round to a port that was never asked for.
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return addrError(port, "invalid port");
    // Checking after each digit keeps the value at or below 655359, so it can't wrap; leading
    // zeros pass, and "0080" gives 80.
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return addrError(port, "invalid port");
  }
  // An empty port has no digits and is refused.
  if (port.empty()) return addrError(port, "invalid port");
  return static_cast<uint16_t>(value);
}

bool IsServiceName(std::string_view port) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (port.empty() || !letter(port.front())) return false;
  for (char c : port)
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  return true;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace util
