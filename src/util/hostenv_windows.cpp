#include <winsock2.h>
#include <windows.h>

#include <shellapi.h>
#include <shlobj.h>
#include <tlhelp32.h>
#include <stdlib.h>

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

std::vector<std::string> ProcessArgs() {
  std::vector<std::string> out;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return out;
  for (int i = 0; i < argc; i++) out.push_back(win32::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::vector<std::string> ProcessEnviron() {
  std::vector<std::string> out;
  LPWCH block = GetEnvironmentStringsW();
  if (!block) return out;
  // NUL-separated entries, ended by an empty one; entries beginning with
  // '=' are the shell's per-drive directories, not variables.
  for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
    if (*p != L'=') out.push_back(win32::Narrow(p));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::string UserConfigDir() {
  PWSTR dir = nullptr;
  std::string out = ".";
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &dir))) out = win32::Narrow(dir);
  CoTaskMemFree(dir);
  return out;
}

// Winsock keeps the answer in storage of the calling thread.
std::optional<uint16_t> ServicePort(const std::string& proto, const std::string& name) {
  const servent* found = getservbyname(name.c_str(), proto.c_str());
  if (!found) return std::nullopt;
  return ntohs(static_cast<uint16_t>(found->s_port));
}

void SetEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
// An empty value removes the variable on Windows.
void UnsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }

// The snapshot lists every thread of the system; ours are those of our
// process. Windows keeps a thread's description apart, and no state.
std::vector<ThreadInfo> ProcessThreads() {
  std::vector<ThreadInfo> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  const DWORD self = GetCurrentProcessId();
  for (BOOL more = Thread32First(snap, &e); more; more = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == self) out.push_back({e.th32ThreadID, "", ""});
  }
  CloseHandle(snap);
  return out;
}

}  // namespace util
