// What the answers of the operating system's proxy resolver mean, and the
// state kept between questions: the proxy it named last, and a pause after
// it said that discovery failed, so that a network without automatic proxy
// configuration is not asked again on every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/lxhttpproxy/lxhttpproxy.h"
#include "util/logger.h"
#include "util/time.h"

namespace lxhttpproxy {

// WinHTTP's error codes that have a meaning of their own here.
inline constexpr uint32_t kErrInvalidParameter = 87;        // ERROR_INVALID_PARAMETER
inline constexpr uint32_t kErrDownloadScriptFailed = 12167; // ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT
inline constexpr uint32_t kErrAutodetectionFailed = 12180;  // ERROR_WINHTTP_AUTODETECTION_FAILED

// How long a question may take before the cached answer is used, and how
// long the system is left alone after discovery failed.
inline constexpr std::chrono::seconds kSystemQueryLimit{5};
inline constexpr std::chrono::seconds kSystemQueryPause{10};

// The proxy URL text of a resolver's proxy list ("host:port;other..."): its
// first entry, with "http://" in front unless it names its scheme.
std::string ProxyTextFromList(std::string_view list);

// One process's answers; safe from any thread.
class SystemProxyCache {
 public:
  // Whether the system may be asked at `now`.
  bool MayQuery(util::Time now) const;

  // The resolver named `list` for `url`: its first entry becomes the cached
  // proxy. A list that does not parse is an error (the request goes direct).
  util::Result<std::optional<ProxyURL>> Answered(std::string_view list, const util::Logf& logf);
  // The resolver failed with `code` (its text `message`): no proxy, and for
  // the discovery failures no question for a while; other errors are
  // returned.
  util::Result<std::optional<ProxyURL>> Failed(std::string_view url, uint32_t code, std::string_view message,
                                               util::Time now, const util::Logf& logf);
  // The resolver did not answer within kSystemQueryLimit: the cached proxy.
  std::optional<ProxyURL> TimedOut(std::string_view url, const util::Logf& logf);

  // Forgets the cached proxy and the pause, as after a network change.
  void Invalidate();

 private:
  mutable std::mutex mu_;
  std::optional<ProxyURL> cached_;
  util::Time no_query_until_;
};

}  // namespace lxhttpproxy
