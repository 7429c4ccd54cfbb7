// One process per state directory: an exclusive lock on a file inside it,
// held until the lock is dropped or the process ends (the system releases it
// then, however the process ended).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/errors.h"

namespace util {

class DirLock {
 public:
  ~DirLock();
  DirLock(const DirLock&) = delete;
  DirLock& operator=(const DirLock&) = delete;

  // Takes the lock of the existing directory `dir` through the file "lock"
  // in it, without waiting: when another process (or another lock in this
  // one) holds it, fails with "state directory %q is in use by another
  // process".
  static Result<std::unique_ptr<DirLock>> Acquire(const std::string& dir);

 private:
  explicit DirLock(intptr_t handle) : handle_(handle) {}
  intptr_t handle_;  // the open lock file
};

}  // namespace util
