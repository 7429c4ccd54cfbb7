// Environment switches of the node ("LX_..."), each read once per process.
#pragma once

#include <string>
#include <string_view>

namespace util {

// The variable's value; empty when unset.
std::string EnvString(std::string_view name);
// A boolean switch: "1", "t", "true" (any case) and friends are true, "0",
// "f", "false" false; unset or unparsable gives `fallback`.
bool EnvBool(std::string_view name, bool fallback = false);

}  // namespace util
