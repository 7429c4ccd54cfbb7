/*
 * Helpers shared by the platform WriteFile implementations: the directory of a path, a temporary
 * name beside the target, and reading a whole file while telling absence apart from failure.
 */
#include "util/atomicfile/atomicfile.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "util/atomicfile/tempname.h"
#include "util/format.h"
#include "util/fspath.h"

namespace util::atomicfile {

std::string DirOf(const std::string& path) {
  const auto parent = FsPath(path).parent_path();
  // A bare file name has no parent, so "." is used and the directory sync opens the current
  // directory.
  return parent.empty() ? "." : PathString(parent);
}

std::string TempNameBeside(const std::string& path) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The suffix comes from a per-thread generator and is below 10^12. A clash is caught by the
  // writers' exclusive create and retried with a new name.
  return path + ".tmp" + std::to_string(rng() % 1'000'000'000'000ULL);
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  std::ifstream in(FsPath(path), std::ios::binary);
  if (!in) {
    // A missing file is not an error and yields an empty optional.
    if (errno == ENOENT) return std::optional<std::string>();
    return Errorf("reading %q: %s", path, std::strerror(errno));
  }
  std::ostringstream text;
  text << in.rdbuf();
  // bad() after the copy signals a read failure partway through the file.
  if (in.bad()) return Errorf("reading %q: %s", path, std::strerror(errno));
  return std::optional<std::string>(text.str());
}

}  // namespace util::atomicfile
