// The proxy the host's settings name for an outbound HTTP(S) request. On this
// platform the settings are the proxy environment variables: HTTPS_PROXY for
// "https" URLs, HTTP_PROXY for "http" ones, NO_PROXY for the exceptions, each
// in upper case first and then in lower case.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"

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

// Reads one environment variable; the empty string when unset.
using Getenv = std::function<std::string(const char* name)>;

// The proxy for a request to `request_url` ("https://host[:port]/..."), or
// nothing when the request goes direct. A proxy setting that cannot be used
// is an error naming the variable (never its credentials).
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
// the URL carries a user name and a password; empty otherwise (this
// platform has no single sign-on to offer the proxy).
util::Result<std::string> GetAuthHeader(const ProxyURL& proxy);

}  // namespace lxhttpproxy
