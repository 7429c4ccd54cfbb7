#include <cstdlib>
#include <filesystem>

#include "util/hostenv.h"

namespace util {

std::string ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

std::string UserConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return (std::filesystem::path(h) / ".config").string();
  return ".";
}

}  // namespace util
