// The program's version, as the node reports it to its users and peers.
#pragma once

#include <string>
#include <string_view>

namespace util {

inline constexpr const char* kVersion = "0.1.0";

// The commit the programs were built from, or "unknown"; defined in a file
// generated at build time (library util_buildinfo).
extern const char* const kCommit;

// "PROGRAM VERSION (commit COMMIT)", the answer to --version.
inline std::string VersionLine(const std::string& program) {
  return program + " " + kVersion + " (commit " + kCommit + ")";
}

// The operating system the program runs on, as the node reports it in its
// host information and status. Chosen when compiling: the product is built
// for Windows, and the same sources run on Linux for development and tests,
// where reporting "windows" would tell the control server and every peer
// something false about this node.
constexpr std::string_view HostOS() {
#if defined(_WIN32)
  return "windows";
#else
  return "linux";
#endif
}

}  // namespace util
