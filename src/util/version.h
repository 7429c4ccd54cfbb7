// The program's version, as the node reports it to its users and peers.
#pragma once

#include <string_view>

namespace util {

inline constexpr const char* kVersion = "0.1.0";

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
