// Duration texts as the control server writes them: "90s", "1m30s", "1.5h",
// "300ms" (units ns, us, µs, ms, s, m, h; an optional sign).
#pragma once

#include <chrono>
#include <string_view>

#include "util/errors.h"

namespace controlclient {

util::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace controlclient
