/*
 * Builds and inspects the control client's error details, and reads the server's Retry-After
 * header. The user-visible marker and the RateLimit record ride on a util::Error as details
 * attached with WithDetail. IsUserVisible and RateLimitWait find them again with As.
 * RetryAfterWait accepts whole seconds or any of three HTTP date forms, and replaces any wait
 * outside (0, 1h] with a jittered 5–10s.
 */
#include "control/controlclient/errors.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "util/format.h"
#include "util/strings.h"

namespace controlclient {

namespace {

// An empty tag type; its presence as a detail is the whole marker.
struct UserVisible {};

// Returns 1 to 12 for the case-sensitive three-letter month names and 0 for anything else, which
// MakeTime treats as invalid.
int MonthIndex(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); i++)
    if (kMonths[i] == name) return static_cast<int>(i) + 1;
  return 0;
}

std::optional<util::Time> MakeTime(int year, std::string_view month, int day, int h, int m, int s) {
  int mon = MonthIndex(month);
  // Only coarse ranges are checked here, with 60 seconds allowed for a leap second. A day that
  // does not exist in its month, such as "31 Feb", is left to ParseRFC3339 to refuse.
  if (mon == 0 || day < 1 || day > 31 || h < 0 || h > 23 || m < 0 || m > 59 || s < 0 || s > 60) return std::nullopt;
  auto t = util::Time::ParseRFC3339(util::Sprintf("%04d-%02d-%02dT%02d:%02d:%02dZ", year, mon, day, h, m, s));
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace

util::Error UserVisibleError(std::string text) { return util::Error::WithDetail(std::move(text), UserVisible{}); }

// Rate-limit errors count as user-visible too, because their message is written for the user.
bool IsUserVisible(const util::Error& err) { return err.As<UserVisible>() != nullptr || err.As<RateLimit>() != nullptr; }

util::Error RateLimitError(std::chrono::nanoseconds retry_after, std::string_view body) {
  RateLimit rl;
  rl.retry_after = retry_after;
  rl.detail = util::Sprintf("rate limited: %s (retry after %v)", util::TrimSpace(body), retry_after);
  return util::Error::WithDetail(util::Sprintf("node registration rate limited; will retry after %v", retry_after),
                                 std::move(rl));
}

std::optional<std::chrono::nanoseconds> RateLimitWait(const util::Error& err) {
  if (const auto* rl = err.As<RateLimit>()) return rl->retry_after;
  return std::nullopt;
}

bool IsRateLimited(int status, std::string_view retry_after_header) {
  // A 503 counts as a rate limit only when it also carries Retry-After.
  return status == 429 || (status == 503 && !retry_after_header.empty());
}

// Each form must consume the whole trimmed text (checked with %n) and name the GMT zone. Trailing
// text or another zone therefore falls through to the next form, and finally to nullopt.
std::optional<util::Time> ParseHTTPDate(std::string_view text) {
  const std::string s(util::TrimSpace(text));
  char wday[16] = {}, mon[4] = {}, zone[4] = {};
  int day = 0, year = 0, h = 0, m = 0, sec = 0, used = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (std::sscanf(s.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d %3[A-Z]%n", wday, &day, mon, &year, &h, &m,
                  &sec, zone, &used) == 8 &&
      static_cast<size_t>(used) == s.size() && std::strcmp(zone, "GMT") == 0)
    return MakeTime(year, mon, day, h, m, sec);
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
  if (std::sscanf(s.c_str(), "%15[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %3[A-Z]%n", wday, &day, mon, &year, &h, &m,
                  &sec, zone, &used) == 8 &&
      static_cast<size_t>(used) == s.size() && std::strcmp(zone, "GMT") == 0)
    return MakeTime(year < 70 ? 2000 + year : 1900 + year, mon, day, h, m, sec);
  // asctime: "Sun Nov  6 08:49:37 1994".
  if (std::sscanf(s.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wday, mon, &day, &h, &m, &sec, &year,
                  &used) == 7 &&
      static_cast<size_t>(used) == s.size())
    return MakeTime(year, mon, day, h, m, sec);
  return std::nullopt;
}

std::chrono::nanoseconds RetryAfterWait(std::string_view header, util::Time now, double random01) {
  using namespace std::chrono;
  nanoseconds wait{0};
  const std::string_view h = util::TrimSpace(header);
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(h.data(), h.data() + h.size(), secs);
  // The whole header must be an integer. It is clamped to [-1, 7200]: a negative value becomes -1
  // so that it reaches the fallback, and "99999999999" becomes 7200s, which is over an hour and is
  // replaced too. "30" gives 30s.
  if (!h.empty() && ec == std::errc() && end == h.data() + h.size()) {
    // Anything beyond an hour is replaced below; clamp first so it cannot overflow.
    wait = seconds(std::min<int64_t>(std::max<int64_t>(secs, -1), 7200));
  } else if (auto date = ParseHTTPDate(h)) {
    // A date in the past gives a non-positive wait and so takes the fallback.
    wait = date->Sub(now);
  }
  if (wait <= nanoseconds{0} || wait > hours(1)) {
    // The fallback is 5s plus up to 5s of jitter; for example random01 = 0.4 gives 7s.
    wait = seconds(5) + duration_cast<nanoseconds>(duration<double>(5.0 * random01));
  }
  return wait;
}

}  // namespace controlclient
