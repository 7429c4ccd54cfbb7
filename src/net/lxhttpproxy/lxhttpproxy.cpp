#include "net/lxhttpproxy/lxhttpproxy.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <boost/url/parse.hpp>

#include "net/lxhttpproxy/system.h"
#include "net/lxhttpproxy/system_cache.h"
#include "util/format.h"
#include "util/hostport.h"
#include "util/json.h"
#include "util/netip/netip.h"
#include "util/strings.h"

namespace lxhttpproxy {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// The first non-empty of the upper- and lower-case variable.
std::pair<std::string, std::string> EnvAny(const Getenv& getenv, const char* upper, const char* lower) {
  if (std::string v = getenv(upper); !v.empty()) return {upper, v};
  return {lower, getenv(lower)};
}

// The host and port a request URL goes to.
struct Target {
  std::string scheme, host, port;
};
util::Result<Target> ParseTarget(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return util::Errorf("invalid request URL %q", url);
  Target t;
  t.scheme = Lower(u->scheme());
  t.host = Lower(u->encoded_host_address());
  if (t.host.size() > 1 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = u->has_port() ? std::string(u->port()) : DefaultPort(t.scheme);
  return t;
}

bool IsLoopback(std::string_view host);

}  // namespace

util::Result<ProxyURL> ParseProxyURL(std::string_view var, std::string_view value) {
  std::string text(util::TrimSpace(value));
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto u = boost::urls::parse_uri(text);
  // The value may hold credentials: errors name the variable only.
  if (!u || u->encoded_host().empty()) return util::Errorf("invalid proxy address in %s", var);
  ProxyURL p;
  p.scheme = Lower(u->scheme());
  if (p.scheme != "http" && p.scheme != "https")
    return util::Errorf("unsupported proxy scheme %q in %s", p.scheme, var);
  p.host = Lower(u->encoded_host_address());
  if (p.host.size() > 1 && p.host.front() == '[' && p.host.back() == ']') p.host = p.host.substr(1, p.host.size() - 2);
  p.port = u->has_port() ? std::string(u->port()) : DefaultPort(p.scheme);
  if (u->has_userinfo()) {
    p.user = std::string(u->user());
    p.has_password = u->has_password();
    p.password = std::string(u->password());
  }
  return p;
}

namespace {

bool IsLoopback(std::string_view host) {
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  auto a = util::netip::Addr::Parse(host);
  if (!a) return false;
  const auto u = a->Unmap();
  if (u.Is4()) return u.As4()[0] == 127;
  std::array<uint8_t, 16> one{};
  one[15] = 1;
  return u.As16() == one;
}

}  // namespace

std::string ProxyURL::Redacted() const { return scheme + "://" + Address(); }

std::string ProxyURL::Address() const { return util::JoinHostPort(host, port); }

bool Exempt(std::string_view no_proxy, std::string_view host_in, std::string_view port) {
  const std::string host = Lower(host_in);
  const auto addr = util::netip::Addr::Parse(host);
  size_t pos = 0;
  while (pos <= no_proxy.size()) {
    size_t comma = no_proxy.find(',', pos);
    if (comma == std::string_view::npos) comma = no_proxy.size();
    std::string entry = Lower(util::TrimSpace(no_proxy.substr(pos, comma - pos)));
    pos = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto prefix = util::netip::Prefix::Parse(entry)) {
      if (addr && prefix->Contains(addr->Unmap())) return true;
      continue;
    }
    if (auto a = util::netip::Addr::Parse(entry)) {
      if (addr && *a == *addr) return true;
      continue;
    }
    // A host name or address, with an optional port that must then match.
    std::string entry_host = entry, entry_port;
    if (auto hp = util::SplitHostPort(entry)) {
      entry_host = hp->host;
      entry_port = hp->port;
    }
    if (!entry_port.empty() && entry_port != port) continue;
    if (auto a = util::netip::Addr::Parse(entry_host)) {
      if (addr && *a == *addr) return true;
      continue;
    }
    bool subdomains_only = false;
    if (entry_host.starts_with("*.")) entry_host.erase(0, 1);
    if (entry_host.starts_with(".")) {
      subdomains_only = true;
      entry_host.erase(0, 1);
    }
    if (entry_host.empty()) continue;
    if (!subdomains_only && host == entry_host) return true;
    if (host.size() > entry_host.size() && host.ends_with(entry_host) &&
        host[host.size() - entry_host.size() - 1] == '.')
      return true;
  }
  return false;
}

util::Result<std::optional<ProxyURL>> ProxyFromEnv(std::string_view request_url, const Getenv& getenv) {
  auto target = ParseTarget(request_url);
  if (!target) return target.error();
  std::pair<std::string, std::string> setting;
  if (target->scheme == "https") {
    setting = EnvAny(getenv, "HTTPS_PROXY", "https_proxy");
  } else if (target->scheme == "http") {
    // Under CGI, HTTP_PROXY may come from a client's "Proxy:" header.
    if (!getenv("REQUEST_METHOD").empty()) return std::optional<ProxyURL>();
    setting = EnvAny(getenv, "HTTP_PROXY", "http_proxy");
  }
  if (util::TrimSpace(setting.second).empty()) return std::optional<ProxyURL>();
  if (IsLoopback(target->host)) return std::optional<ProxyURL>();
  if (Exempt(EnvAny(getenv, "NO_PROXY", "no_proxy").second, target->host, target->port))
    return std::optional<ProxyURL>();
  auto proxy = ParseProxyURL(setting.first, setting.second);
  if (!proxy) return proxy.error();
  return std::optional<ProxyURL>(std::move(*proxy));
}

namespace {

struct Process {
  std::mutex mu;
  std::vector<std::string> self;
  util::Logf logf;
  SystemProxyCache system;
};
Process& ThisProcess() {
  static Process p;
  return p;
}

bool IsSelf(const std::optional<ProxyURL>& proxy) {
  if (!proxy) return false;
  Process& p = ThisProcess();
  std::lock_guard lock(p.mu);
  return std::find(p.self.begin(), p.self.end(), proxy->Address()) != p.self.end();
}

util::Logf CurrentLogf() {
  Process& p = ThisProcess();
  std::lock_guard lock(p.mu);
  return p.logf;
}

}  // namespace

util::Result<std::optional<ProxyURL>> ProxyFromEnvironment(std::string_view request_url) {
  auto env = ProxyFromEnv(request_url, [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  });
  if (env && *env) {
    if (IsSelf(*env)) return std::optional<ProxyURL>();
    return env;
  }
  auto target = ParseTarget(request_url);
  if (!target || IsLoopback(target->host)) return env;
  auto system = AskSystem(request_url, ThisProcess().system, CurrentLogf());
  if (!system) return system.error();
  if (!*system) return env;  // no proxy from the system either: the variables' error, if any
  if (IsSelf(*system)) return std::optional<ProxyURL>();
  return system;
}

util::Result<std::string> GetAuthHeader(const ProxyURL& proxy) {
  if (proxy.user.empty()) return SingleSignOnHeader(proxy);
  if (!proxy.has_password) return std::string();
  const std::string creds = proxy.user + ":" + proxy.password;
  return "Basic " + util::json::Base64Encode(std::span(reinterpret_cast<const uint8_t*>(creds.data()), creds.size()));
}

std::string NegotiateHeader(std::span<const uint8_t> token) { return "Negotiate " + util::json::Base64Encode(token); }

void SetSelfProxy(std::vector<std::string> addresses) {
  Process& p = ThisProcess();
  std::lock_guard lock(p.mu);
  p.self = std::move(addresses);
}

void InvalidateCache() { ThisProcess().system.Invalidate(); }

void SetLogf(util::Logf logf) {
  Process& p = ThisProcess();
  std::lock_guard lock(p.mu);
  p.logf = std::move(logf);
}

}  // namespace lxhttpproxy
