/*
 * Implements DirLock on Linux: it opens or creates the lock file and takes a non-blocking
 * exclusive flock on it. The descriptor is the handle.
 */
#include "util/dirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/format.h"

namespace util {

DirLock::~DirLock() { ::close(static_cast<int>(handle_)); }  // closing the file releases the lock

Result<std::unique_ptr<DirLock>> DirLock::Acquire(const std::string& dir) {
  const std::string path = dir + "/lock";
  // O_CLOEXEC keeps programs started by this process from inheriting the descriptor.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("locking state directory %q: %s", dir, std::strerror(errno));
  // LOCK_NB turns a held lock into an EWOULDBLOCK failure instead of a wait. Each Acquire opens
  // its own file, so a second lock in this process also fails.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Errorf("state directory %q is in use by another process", dir);
    return Errorf("locking state directory %q: %s", dir, std::strerror(err));
  }
  return std::unique_ptr<DirLock>(new DirLock(fd));
}

}  // namespace util
