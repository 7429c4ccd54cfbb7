// The errors of the control client that callers look into: texts meant for
// the user, and the server's request to slow down with the wait it asked for.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "util/errors.h"
#include "util/time.h"

namespace controlclient {

// An error whose text is shown to the user as it stands.
util::Error UserVisibleError(std::string text);
bool IsUserVisible(const util::Error& err);

// The server answered 429 (or 503 with "Retry-After"): wait before trying again.
struct RateLimit {
  std::chrono::nanoseconds retry_after{};
  std::string detail;  // "rate limited: <body> (retry after <wait>)"
};
// "node registration rate limited; will retry after <wait>", shown to the user.
util::Error RateLimitError(std::chrono::nanoseconds retry_after, std::string_view body);
// The wait of a rate-limit error anywhere in `err`'s chain.
std::optional<std::chrono::nanoseconds> RateLimitWait(const util::Error& err);

// Whether a response with this status and "Retry-After" header is a rate limit.
bool IsRateLimited(int status, std::string_view retry_after_header);

// The wait a "Retry-After" header asks for: whole seconds or an HTTP date.
// Outside 0 < wait <= 1h (an absent or unreadable header included) the wait
// is 5s plus `random01` (in [0, 1)) times 5s.
std::chrono::nanoseconds RetryAfterWait(std::string_view header, util::Time now, double random01);

// An HTTP date in any of the three forms HTTP allows.
std::optional<util::Time> ParseHTTPDate(std::string_view text);

}  // namespace controlclient
