// Replacing a file in one step: readers see either the old content or the
// new one, never a torn mixture, and a failure leaves the old file intact.
#pragma once

#include <optional>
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

// Reads back a whole file such writes keep: nothing when it does not exist,
// an error naming the file when it cannot be read.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

}  // namespace util::atomicfile
