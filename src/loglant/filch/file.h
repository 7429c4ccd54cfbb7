// The buffer's two files, opened the platform's way: read and written at
// given offsets, truncated, and asked for their size and modification time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/errors.h"

namespace filch {

class File {
 public:
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens `path` for reading and writing, creating it for its owner alone
  // (mode 0600) when missing.
  static util::Result<std::unique_ptr<File>> Open(const std::string& path);

  // Up to `buf.size()` bytes from `offset`; 0 at the end of the file.
  util::Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t offset);
  util::Error WriteAt(std::span<const uint8_t> data, uint64_t offset);
  util::Error Truncate(uint64_t size);
  util::Result<uint64_t> Size();
  // Nanoseconds since an epoch that is the same for both files.
  util::Result<int64_t> ModTime();
  const std::string& path() const { return path_; }

 private:
  File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  intptr_t handle_;
  std::string path_;
};

}  // namespace filch
