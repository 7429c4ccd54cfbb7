// The program's version, as the node reports it to its users and peers.
#pragma once

namespace util {

inline constexpr const char* kVersion = "0.1.0";

}  // namespace util
