/*
 * Answers questions about the running process and its host on a Linux-style system, reading /proc,
 * the C library's environment and the services database. Each function stands alone and shares no
 * state with the others. Failures give an empty or default answer instead of an error.
 * ProcessThreads walks /proc/self/task and uses two private helpers: one reads a file's first
 * line, and one turns the state letter of a stat line into a word.
 */
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "util/hostenv.h"

// The C library's environment, a null-terminated array of "name=value" strings, read directly by
// ProcessEnviron.
extern char** environ;

namespace util {

std::string ExecutablePath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When the link can't be read, the result is an empty path instead of an error.
  return ec ? std::string() : path.string();
}

std::string UserConfigDir() {
  // An unset or empty XDG_CONFIG_HOME falls through to HOME/.config; with neither set, the current
  // directory is used.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return x;
  if (const char* h = std::getenv("HOME"); h && *h) return (std::filesystem::path(h) / ".config").string();
  return ".";
}

std::optional<uint16_t> ServicePort(const std::string& proto, const std::string& name) {
  struct servent entry {};
  struct servent* found = nullptr;
  std::array<char, 1024> buf;
  // The reentrant lookup fills the local entry and buffer. A nonzero return or a null result (no
  // such service) gives nullopt.
  if (getservbyname_r(name.c_str(), proto.c_str(), &entry, buf.data(), buf.size(), &found) != 0 || !found)
    return std::nullopt;
  // s_port holds the port in network byte order.
  return ntohs(static_cast<uint16_t>(found->s_port));
}

void SetEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

namespace {

// The state letter of /proc/.../stat, which follows the parenthesised name.
std::string StateWord(const std::string& stat) {
  // Searching from the end skips any ')' inside the name. The letter is two characters past the
  // last ')', so "12 (a) b) S 1" gives 'S'.
  const auto close = stat.rfind(')');
  // A line too short to hold the letter gives an empty state.
  if (close == std::string::npos || close + 2 >= stat.size()) return "";
  switch (stat[close + 2]) {
    case 'R': return "running";
    case 'S': return "sleeping";
    case 'D': return "waiting";
    case 'T': case 't': return "stopped";
    case 'Z': return "zombie";
    default: return std::string(1, stat[close + 2]);
  }
}

std::string ReadLine(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string line;
  // Only the first line is kept, without its newline; an unreadable file gives an empty string.
  std::getline(in, line);
  return line;
}

}  // namespace

std::vector<std::string> ProcessArgs() {
  std::vector<std::string> out;
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string arg;
  while (std::getline(in, arg, '\0')) out.push_back(arg);
  return out;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<ThreadInfo> ProcessThreads() {
  std::vector<ThreadInfo> out;
  std::error_code ec;
  // A failure to open the directory is kept in ec and gives no threads instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ThreadInfo t;
    std::istringstream(entry.path().filename().string()) >> t.id;
    t.name = ReadLine(entry.path() / "comm");
    t.state = StateWord(ReadLine(entry.path() / "stat"));
    out.push_back(std::move(t));
  }
  // Directory order is unspecified, so the threads are sorted by id.
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.id < b.id; });
  return out;
}

}  // namespace util
