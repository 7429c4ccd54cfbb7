/*
 * Environment switches for detailed discovery logging and for how internal inconsistencies are
 * handled.
 */
#include "wgengine/magicsock/debugknobs.h"

#include "util/envknob.h"
#include "util/panic.h"

namespace magicsock {

bool DebugDisco() {
  // Read once, on the first call; later changes to the environment are not seen.
  static const bool v = util::EnvBool("LX_DEBUG_DISCO");
  return v;
}

void Unexpected(const util::Logf& logf, std::string_view what) {
  static const bool crash = util::EnvBool("LX_DEBUG_CRASH_ON_UNEXPECTED");
  if (crash) util::Panic(what);
  logf("[unexpected] magicsock: %s", what);
}

}  // namespace magicsock
