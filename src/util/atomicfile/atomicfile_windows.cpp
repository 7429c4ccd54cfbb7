#include <windows.h>

#include "util/atomicfile/atomicfile.h"
#include "util/atomicfile/tempname.h"
#include "util/format.h"
#include "util/private_path.h"
#include "util/win32.h"

namespace util::atomicfile {
namespace {

using win32::SystemMessage;
using win32::Wide;

// The error of the last failed call, keeping its code for Code().
Error LastError(const char* op, const std::string& path) {
  const DWORD code = GetLastError();
  return Error::FromCode(boost::system::error_code(static_cast<int>(code), boost::system::system_category()),
                         Sprintf("%s %s: %s", op, path, SystemMessage(code)));
}

Error WriteAll(HANDLE h, const std::string& name, std::span<const uint8_t> data) {
  while (!data.empty()) {
    DWORD n = 0;
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return LastError("write", name);
    data = data.subspan(n);
  }
  return {};
}

// Another process (a virus scanner, a search indexer, a reader of the old
// file) may hold the target open for a moment without sharing deletion, and
// the replacement is refused until it lets go: such refusals are retried
// for about a second before they count.
bool Replace(const std::string& from, const std::string& to) {
  constexpr DWORD kPatience = 1000;  // milliseconds
  DWORD waited = 0;
  for (DWORD pause = 1;; pause = pause < 64 ? pause * 2 : 100) {
    if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    const DWORD code = GetLastError();
    const bool held = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
    if (!held || waited >= kPatience) return false;
    Sleep(pause);
    waited += pause;
  }
}

}  // namespace

// Windows has no modes: a mode without group or other access makes the file
// private to its owner (and SYSTEM); any other keeps the folder's defaults.
Error WriteFile(const std::string& path, std::span<const uint8_t> data, mode_t mode) {
  const DWORD attrs = GetFileAttributesW(Wide(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return Errorf("%s already exists and is not a regular file", path);

  std::string tmp;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int attempt = 0; h == INVALID_HANDLE_VALUE; attempt++) {
    tmp = TempNameBeside(path);
    h = CreateFileW(Wide(tmp).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && (GetLastError() != ERROR_FILE_EXISTS || attempt >= 100))
      return LastError("open", tmp);
  }

  Error err = WriteAll(h, tmp, data);
  if (!err && !FlushFileBuffers(h)) err = LastError("sync", tmp);
  if (!CloseHandle(h) && !err) err = LastError("close", tmp);
  if (!err && (mode & 077) == 0) err = RestrictToOwner(tmp);
  // Write-through: the rename is on disk when the call returns.
  if (!err && !Replace(tmp, path)) err = LastError("rename", tmp);
  if (err) {
    DeleteFileW(Wide(tmp).c_str());
    return err;
  }
  return {};
}

}  // namespace util::atomicfile
