/*
 * POSIX versions of the private-path helpers, built on mkdir, stat and chmod.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/format.h"
#include "util/private_path.h"

namespace util {

Result<bool> MakePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // errno is saved first, because the stat call below may overwrite it.
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  // An EEXIST on a path that is not a directory is reported as "not a directory" rather than as
  // the errno text.
  return Errorf("mkdir %s: %s", dir, err == EEXIST ? "not a directory" : std::strerror(err));
}

Error RestrictToOwner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Errorf("stat %s: %s", path, std::strerror(errno));
  // Directories keep the execute bit so that their owner can still enter them.
  const mode_t mode = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::chmod(path.c_str(), mode) != 0) return Errorf("chmod %s: %s", path, std::strerror(errno));
  return {};
}

}  // namespace util
