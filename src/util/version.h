// The program's version, as the node reports it to its users and peers.
#pragma once

#include <string>

namespace util {

inline constexpr const char* kVersion = "0.1.0";

// The commit the programs were built from, or "unknown"; defined in a file
// generated at build time (library util_buildinfo).
extern const char* const kCommit;

// "PROGRAM VERSION (commit COMMIT)", the answer to --version.
inline std::string VersionLine(const std::string& program) {
  return program + " " + kVersion + " (commit " + kCommit + ")";
}

}  // namespace util
