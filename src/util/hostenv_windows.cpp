#include <windows.h>

#include <shlobj.h>

#include "util/hostenv.h"
#include "util/win32.h"

namespace util {

std::string ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) return win32::Narrow(std::wstring_view(path.data(), n));
    path.resize(path.size() * 2);  // cut short: try a larger buffer
  }
}

std::string UserConfigDir() {
  PWSTR dir = nullptr;
  std::string out = ".";
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &dir))) out = win32::Narrow(dir);
  CoTaskMemFree(dir);
  return out;
}

}  // namespace util
