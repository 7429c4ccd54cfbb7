/*
 * Implements File on POSIX over a raw descriptor kept in handle_. Reads and writes use pread and
 * pwrite at explicit offsets, so there is no shared seek position, and calls interrupted by a
 * signal (EINTR) are retried. Each failure becomes an error naming the operation, the path and
 * strerror's text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "loglant/filch/file.h"
#include "util/format.h"

namespace filch {

namespace {

util::Error ErrnoError(const char* op, const std::string& path) {
  return util::Errorf("%s %s: %s", op, path, std::strerror(errno));
}

}  // namespace

File::~File() { ::close(static_cast<int>(handle_)); }

util::Result<std::unique_ptr<File>> File::Open(const std::string& path) {
  // The 0600 mode applies only when the file is created; O_CLOEXEC keeps the descriptor out of
  // child processes.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return ErrnoError("open", path);
  return std::unique_ptr<File>(new File(fd, path));
}

util::Result<size_t> File::ReadAt(std::span<uint8_t> buf, uint64_t offset) {
  for (;;) {
    // One pread per call, so a short count is returned as it is; 0 means the offset is at or past
    // the end.
    const ssize_t n = ::pread(static_cast<int>(handle_), buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return ErrnoError("read", path_);
  }
}

util::Error File::WriteAt(std::span<const uint8_t> data, uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(static_cast<int>(handle_), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("write", path_);
    }
    // A partial write advances both data and offset: a 10-byte write that stores 6 sends the last
    // 4 at offset+6.
    data = data.subspan(static_cast<size_t>(n));
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

util::Error File::Truncate(uint64_t size) {
  if (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(size)) != 0) return ErrnoError("truncate", path_);
  return {};
}

util::Result<uint64_t> File::Size() {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return ErrnoError("stat", path_);
  return static_cast<uint64_t>(st.st_size);
}

util::Result<int64_t> File::ModTime() {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return ErrnoError("stat", path_);
  return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
}

}  // namespace filch
