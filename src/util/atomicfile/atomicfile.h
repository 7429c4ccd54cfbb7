// Replacing a file in one step: readers see either the old content or the
// new one, never a torn mixture, and a failure leaves the old file intact.
#pragma once

#include <span>
#include <string>
#include <sys/types.h>

#include "util/errors.h"

namespace util::atomicfile {

// Writes `data` to a temporary file beside `path` (its base name, ".tmp" and a
// random suffix) with permissions `mode`, flushes it to stable storage and
// renames it over `path`. On any failure the temporary file is removed and
// `path` is left as it was.
Error WriteFile(const std::string& path, std::span<const uint8_t> data, mode_t mode);

}  // namespace util::atomicfile
