// Node capability names. The server names every capability it grants with
// this project's prefix followed by a short name; the code names them by the
// short name through Capability().
#pragma once

#include <string>
#include <string_view>

#include "lantcfg/types.h"

namespace netmap {

inline constexpr std::string_view kCapabilityPrefix = "https://brimfolio.net/cap/";

// The full capability name for a short name ("silent-disco").
inline lantcfg::NodeCapability Capability(std::string_view short_name) {
  std::string out(kCapabilityPrefix);
  out += short_name;
  return out;
}

}  // namespace netmap
