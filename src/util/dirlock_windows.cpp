/*
 * Implements DirLock on Windows: it opens or creates the lock file with shared access, then takes
 * an exclusive byte-range lock that fails at once when held. The HANDLE is stored as an intptr_t.
 */
#include "util/dirlock.h"

#include <windows.h>

#include <string>

#include "util/format.h"
#include "util/win32.h"

namespace util {

using win32::SystemMessage;
using win32::Wide;

DirLock::~DirLock() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }  // closing the file releases the lock

Result<std::unique_ptr<DirLock>> DirLock::Acquire(const std::string& dir) {
  const std::wstring path = Wide(dir + "\\lock");
  // Others may open the file (to find it locked); only the lock is exclusive.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("locking state directory %q: %s", dir, SystemMessage(GetLastError()));
  // The zeroed OVERLAPPED gives offset zero. The call below locks one byte there, so the region
  // itself is the lock and the file's content is never read.
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // Read before CloseHandle, which may change the last error.
    const DWORD err = GetLastError();
    CloseHandle(h);
    // This is the code a held lock gives under LOCKFILE_FAIL_IMMEDIATELY; any other failure gets
    // the generic message.
    if (err == ERROR_LOCK_VIOLATION) return Errorf("state directory %q is in use by another process", dir);
    return Errorf("locking state directory %q: %s", dir, SystemMessage(err));
  }
  return std::unique_ptr<DirLock>(new DirLock(reinterpret_cast<intptr_t>(h)));
}

}  // namespace util
