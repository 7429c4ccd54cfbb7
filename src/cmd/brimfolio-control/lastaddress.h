// The address the server listened on last time, kept in its state
// directory, so that a restart without --listen comes back where the nodes
// look for it.
#pragma once

#include <optional>
#include <string>

#include "util/errors.h"

namespace controlserver {

// The address kept in `state_dir`, if there is one; a file that cannot be
// read or does not hold a HOST:PORT address is an error.
util::Result<std::optional<std::string>> LastListenAddress(const std::string& state_dir);

// Keeps `addr` ("HOST:PORT") in `state_dir` for the next start.
util::Error RememberListenAddress(const std::string& state_dir, const std::string& addr);

}  // namespace controlserver
