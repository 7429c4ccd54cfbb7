/*
 * Reads environment switches: each name's first lookup is cached under a mutex, so later changes
 * to the environment are not seen.
 */
#include "util/envknob.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "util/utf8.h"

namespace util {

std::string EnvString(std::string_view name) {
  static std::mutex mu;
  // std::less<> lets find take the string_view without building a string.
  static std::map<std::string, std::string, std::less<>> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  std::string key(name);
  const char* v = std::getenv(key.c_str());
  // An unset variable is cached as "", the same as an empty one.
  return cache.emplace(key, v ? v : "").first->second;
}

bool EnvBool(std::string_view name, bool fallback) {
  // Lowercasing lets "TRUE" or "F" match. Words such as "yes" give the fallback.
  std::string v = ToLowerSimple(EnvString(name));
  if (v == "1" || v == "t" || v == "true") return true;
  if (v == "0" || v == "f" || v == "false") return false;
  return fallback;
}

}  // namespace util
