#pragma once

#include <string_view>

#include "util/logger.h"

namespace magicsock {

// Whether discovery traffic is logged in detail (LX_DEBUG_DISCO).
bool DebugDisco();

// Reports an internal inconsistency; it stops the process only when asked to
// (LX_DEBUG_CRASH_ON_UNEXPECTED).
void Unexpected(const util::Logf& logf, std::string_view what);

}  // namespace magicsock
