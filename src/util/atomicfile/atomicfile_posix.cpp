#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

#include "util/atomicfile/atomicfile.h"
#include "util/atomicfile/tempname.h"
#include "util/format.h"

namespace util::atomicfile {
namespace {

Error ErrnoError(const char* op, const std::string& path, int err) {
  boost::system::error_code ec(err, boost::system::system_category());
  return Error::FromCode(ec, Sprintf("%s %s: %s", op, path, ec.message()));
}

// Makes the rename itself durable; some filesystems do not support syncing
// a directory, which does not make the replacement any less atomic.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

Error WriteAll(int fd, const std::string& name, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", name, errno);
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Error WriteFile(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return Errorf("%s already exists and is not a regular file", path);

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; attempt++) {
    tmp = TempNameBeside(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return ErrnoError("open", tmp, errno);
  }

  Error err = WriteAll(fd, tmp, data);
  // The creation mode is filtered by the umask; the caller's mode is what it asked for.
  if (!err && ::fchmod(fd, mode) != 0) err = ErrnoError("chmod", tmp, errno);
  if (!err && ::fsync(fd) != 0) err = ErrnoError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = ErrnoError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = ErrnoError("rename", tmp, errno);
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  SyncDir(DirOf(path));
  return {};
}

}  // namespace util::atomicfile
