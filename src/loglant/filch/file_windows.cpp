/*
 * Implements File on Windows with a HANDLE stored in handle_. Each read and write passes its
 * offset in an OVERLAPPED structure instead of moving a file pointer, and each request is capped
 * at 1 GiB because lengths are DWORDs. Errors carry the operation, the path and the system's
 * message.
 */
#include <windows.h>

#include "loglant/filch/file.h"
#include "util/format.h"
#include "util/private_path.h"
#include "util/win32.h"

namespace filch {

namespace {

using util::win32::SystemMessage;
using util::win32::Wide;

HANDLE H(intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

util::Error LastError(const char* op, const std::string& path) {
  return util::Errorf("%s %s: %s", op, path, SystemMessage(GetLastError()));
}

// Splits a 64-bit offset into two DWORD halves: offset 2^32 + 5 gives Offset 5 and OffsetHigh 1.
OVERLAPPED At(uint64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(offset);
  o.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return o;
}

}  // namespace

File::~File() { CloseHandle(H(handle_)); }

util::Result<std::unique_ptr<File>> File::Open(const std::string& path) {
  // OPEN_ALWAYS opens or creates; the share flags let other handles read, write, rename or delete
  // the file while it stays open.
  HANDLE h = CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError("open", path);
  // After a successful OPEN_ALWAYS, ERROR_ALREADY_EXISTS tells an existing file apart from a new
  // one.
  const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
  auto file = std::unique_ptr<File>(new File(reinterpret_cast<intptr_t>(h), path));
  // Windows keeps no modes: a new file gets an access list for its owner alone.
  if (created) {
    // When restricting fails, the error is returned and `file` is destroyed, which closes the
    // handle.
    if (auto err = util::RestrictToOwner(path)) return err;
  }
  return file;
}

util::Result<size_t> File::ReadAt(std::span<uint8_t> buf, uint64_t offset) {
  OVERLAPPED o = At(offset);
  DWORD n = 0;
  const DWORD want = buf.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(buf.size());
  if (!ReadFile(H(handle_), buf.data(), want, &n, &o)) {
    // The end of the file is reported as 0 bytes, as ReadAt promises.
    if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return LastError("read", path_);
  }
  return static_cast<size_t>(n);
}

util::Error File::WriteAt(std::span<const uint8_t> data, uint64_t offset) {
  while (!data.empty()) {
    OVERLAPPED o = At(offset);
    DWORD n = 0;
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    if (!WriteFile(H(handle_), data.data(), chunk, &n, &o)) return LastError("write", path_);
    data = data.subspan(n);
    offset += n;
  }
  return {};
}

util::Error File::Truncate(uint64_t size) {
  FILE_END_OF_FILE_INFO info{};
  info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  if (!SetFileInformationByHandle(H(handle_), FileEndOfFileInfo, &info, sizeof info))
    return LastError("truncate", path_);
  return {};
}

util::Result<uint64_t> File::Size() {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(H(handle_), &size)) return LastError("stat", path_);
  return static_cast<uint64_t>(size.QuadPart);
}

util::Result<int64_t> File::ModTime() {
  FILETIME written{};
  if (!GetFileTime(H(handle_), nullptr, nullptr, &written)) return LastError("stat", path_);
  // 100-nanosecond intervals since 1601.
  const uint64_t ticks = uint64_t{written.dwHighDateTime} << 32 | written.dwLowDateTime;
  // Ticks times 100 give nanoseconds since 1601, an epoch both files share, so their times compare
  // directly.
  return static_cast<int64_t>(ticks) * 100;
}

}  // namespace filch
