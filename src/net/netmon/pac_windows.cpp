/*
 * Reads the current user's proxy settings through WinHTTP and returns the auto-configuration URL
 * as narrow text, empty when unset or unreadable, freeing the settings' strings.
 */
#include <windows.h>
#include <winhttp.h>

#include "net/netmon/proxy.h"
#include "util/win32.h"

namespace netmon {

std::string SystemPACURL() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG cfg{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&cfg)) return "";
  std::string url = cfg.lpszAutoConfigUrl ? util::win32::Narrow(cfg.lpszAutoConfigUrl) : "";
  for (LPWSTR s : {cfg.lpszAutoConfigUrl, cfg.lpszProxy, cfg.lpszProxyBypass}) {
    if (s) GlobalFree(s);
  }
  return url;
}

}  // namespace netmon
