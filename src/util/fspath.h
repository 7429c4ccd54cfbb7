// Paths between our strings and std::filesystem. Our strings hold UTF-8 on
// every system, but a path built from a plain std::string, or turned back
// into one with string(), is converted by the C library's locale on Windows,
// which cannot be UTF-8 there; the char8_t forms are UTF-8 everywhere.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace util {

inline std::filesystem::path FsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

inline std::string PathString(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace util
