#include "net/lxhttpproxy/system_cache.h"

#include "util/format.h"

namespace lxhttpproxy {

namespace {

std::string Shown(const std::optional<ProxyURL>& p) { return p ? p->Redacted() : "<nil>"; }

}  // namespace

std::string ProxyTextFromList(std::string_view list) {
  std::string_view first = list.substr(0, list.find(';'));
  while (!first.empty() && (first.front() == ' ' || first.front() == '\t')) first.remove_prefix(1);
  while (!first.empty() && (first.back() == ' ' || first.back() == '\t')) first.remove_suffix(1);
  if (first.starts_with("https://") || first.starts_with("http://")) return std::string(first);
  return "http://" + std::string(first);
}

bool SystemProxyCache::MayQuery(util::Time now) const {
  std::lock_guard lock(mu_);
  return no_query_until_.IsZero() || now.Sub(no_query_until_).count() >= 0;
}

util::Result<std::optional<ProxyURL>> SystemProxyCache::Answered(std::string_view list, const util::Logf& logf) {
  auto proxy = ParseProxyURL("the system's proxy settings", ProxyTextFromList(list));
  if (!proxy) return proxy.error();
  std::lock_guard lock(mu_);
  if (!cached_ || cached_->Redacted() != proxy->Redacted() || cached_->user != proxy->user ||
      cached_->password != proxy->password) {
    logf("lxhttpproxy: winhttp: updating cached proxy setting from %v to %v", Shown(cached_), proxy->Redacted());
  }
  cached_ = *proxy;
  return std::optional<ProxyURL>(std::move(*proxy));
}

util::Result<std::optional<ProxyURL>> SystemProxyCache::Failed(std::string_view url, uint32_t code,
                                                               std::string_view message, util::Time now,
                                                               const util::Logf& logf) {
  if (code == kErrInvalidParameter) {
    logf("lxhttpproxy: winhttp: GetProxyForURL(%q): ERROR_INVALID_PARAMETER [unexpected]", url);
  } else if (code != kErrAutodetectionFailed) {
    logf("lxhttpproxy: winhttp: GetProxyForURL(%q): %v/0x%x", url, message, code);
  }
  switch (code) {
    case kErrAutodetectionFailed:
    case kErrInvalidParameter:
    case kErrDownloadScriptFailed: {
      std::lock_guard lock(mu_);
      no_query_until_ = now.Add(kSystemQueryPause);
      return std::optional<ProxyURL>();
    }
    default:
      return util::Errorf("winhttp: GetProxyForURL(%q): %s", url, message);
  }
}

std::optional<ProxyURL> SystemProxyCache::TimedOut(std::string_view url, const util::Logf& logf) {
  std::lock_guard lock(mu_);
  logf("lxhttpproxy: winhttp: GetProxyForURL(%q): timeout; using cached proxy %v", url, Shown(cached_));
  return cached_;
}

void SystemProxyCache::Invalidate() {
  std::lock_guard lock(mu_);
  cached_.reset();
  no_query_until_ = util::Time();
}

}  // namespace lxhttpproxy
