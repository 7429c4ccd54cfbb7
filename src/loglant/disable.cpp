/*
 * Holds one atomic flag; once Disable sets it, nothing clears it.
 */
#include "loglant/disable.h"

#include <atomic>

namespace loglant {

namespace {
std::atomic<bool> disabled{false};
}

void Disable() { disabled.store(true); }
bool Disabled() { return disabled.load(); }

}  // namespace loglant
