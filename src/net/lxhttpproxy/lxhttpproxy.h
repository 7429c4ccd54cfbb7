// The proxy the host's settings name for an outbound HTTP(S) request. The
// proxy environment variables come first: HTTPS_PROXY for "https" URLs,
// HTTP_PROXY for "http" ones, NO_PROXY for the exceptions, each in upper case
// first and then in lower case. When they name no proxy, Windows is asked
// for the proxy it would use (automatic discovery included).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/logger.h"

namespace lxhttpproxy {

struct ProxyURL {
  std::string scheme;  // "http" or "https"
  std::string host;    // without brackets
  std::string port;    // the scheme's default when the URL names none
  std::string user, password;  // percent-decoded
  bool has_password = false;

  // "scheme://host:port", without the credentials: safe to log.
  std::string Redacted() const;
  // "host:port" to connect to.
  std::string Address() const;
};

// Parses a proxy setting read from `source` ("HTTPS_PROXY", ...); a value
// without a scheme is an "http" proxy. Errors name the source, never the
// value, which may hold credentials.
util::Result<ProxyURL> ParseProxyURL(std::string_view source, std::string_view value);

// Reads one environment variable; the empty string when unset.
using Getenv = std::function<std::string(const char* name)>;

// The proxy for a request to `request_url` ("https://host[:port]/..."), or
// nothing when the request goes direct. A proxy setting that cannot be used
// is an error naming where it came from (never its credentials); callers go
// direct then.
util::Result<std::optional<ProxyURL>> ProxyFromEnvironment(std::string_view request_url);
util::Result<std::optional<ProxyURL>> ProxyFromEnv(std::string_view request_url, const Getenv& getenv);

// Where a caller finds the proxy for a request URL (ProxyFromEnvironment or
// a test's own).
using ProxyFunc = std::function<util::Result<std::optional<ProxyURL>>(std::string_view request_url)>;

// Whether NO_PROXY's `no_proxy` list exempts `host` (with `port`): "*"
// exempts all; entries are addresses, CIDR prefixes, or host names with an
// optional port, where "example.com" also covers its subdomains and
// ".example.com" or "*.example.com" only the subdomains.
bool Exempt(std::string_view no_proxy, std::string_view host, std::string_view port);

// The value of the Proxy-Authorization header for `proxy`: "Basic ..." when
// the URL carries a user name and a password; none with a user name alone;
// without a user name, the system's single sign-on where there is one
// ("Negotiate ..." with the current user's credentials on Windows).
util::Result<std::string> GetAuthHeader(const ProxyURL& proxy);

// The addresses ("host:port") of proxies this process serves itself: a
// setting that names one of them is ignored rather than looped through.
void SetSelfProxy(std::vector<std::string> addresses);
// Forgets what the system said before, as after a network change.
void InvalidateCache();
// Where the system proxy discovery logs; nowhere until set.
void SetLogf(util::Logf logf);

}  // namespace lxhttpproxy
