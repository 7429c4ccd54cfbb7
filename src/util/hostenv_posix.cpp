#include <netdb.h>
#include <netinet/in.h>

#include <array>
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

std::optional<uint16_t> ServicePort(const std::string& proto, const std::string& name) {
  struct servent entry {};
  struct servent* found = nullptr;
  std::array<char, 1024> buf;
  if (getservbyname_r(name.c_str(), proto.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

}  // namespace util
