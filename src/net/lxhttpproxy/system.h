// The operating system's side of proxy discovery and proxy authorisation.
// Windows asks WinHTTP and SSPI; elsewhere the system has nothing to add to
// the environment variables.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/lxhttpproxy/lxhttpproxy.h"
#include "net/lxhttpproxy/system_cache.h"
#include "util/logger.h"

namespace lxhttpproxy {

// The proxy the system would use for `url`, asked at most every so often
// (see SystemProxyCache); nothing when it names none.
util::Result<std::optional<ProxyURL>> AskSystem(std::string_view url, SystemProxyCache& cache, const util::Logf& logf);

// The single sign-on value of the Proxy-Authorization header for `proxy`,
// for the service "HTTP/" + its host; empty where there is none.
util::Result<std::string> SingleSignOnHeader(const ProxyURL& proxy);

// "Negotiate " + the base64 of a security token.
std::string NegotiateHeader(std::span<const uint8_t> token);

}  // namespace lxhttpproxy
