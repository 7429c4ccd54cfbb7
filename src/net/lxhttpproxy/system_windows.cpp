#include "net/lxhttpproxy/system.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <windows.h>
#include <versionhelpers.h>
#include <winhttp.h>
#define SECURITY_WIN32
#include <security.h>

#include "util/format.h"
#include "util/win32.h"

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

namespace lxhttpproxy {

namespace {

bool WpadDisabled() {
  DWORD value = 0, size = sizeof value;
  const LONG rc = RegGetValueW(HKEY_LOCAL_MACHINE,
                               L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\WinHttp",
                               L"DisableWpad", RRF_RT_REG_DWORD, nullptr, &value, &size);
  return rc == ERROR_SUCCESS && value == 1;
}

// One question to WinHTTP, shared between the thread that asks and the
// caller, which may stop waiting first.
struct Question {
  std::mutex mu;
  std::condition_variable answered;
  bool done = false;
  DWORD code = 0;     // 0: answered
  std::string list;   // the proxy list; empty: direct
};

void Ask(std::wstring url, std::shared_ptr<Question> q) {
  const DWORD access = IsWindows8Point1OrGreater() ? WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
                                                   : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  DWORD code = 0;
  std::string list;
  HINTERNET session = WinHttpOpen(L"brimfolio-net", access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) {
    code = GetLastError();
  } else {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetProxyForUrl(session, url.c_str(), &options, &info)) {
      code = GetLastError();
    } else {
      if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy)
        list = util::win32::Narrow(info.lpszProxy);
      if (info.lpszProxy) GlobalFree(info.lpszProxy);
      if (info.lpszProxyBypass) GlobalFree(info.lpszProxyBypass);
    }
    WinHttpCloseHandle(session);
  }
  std::lock_guard lock(q->mu);
  q->done = true;
  q->code = code;
  q->list = std::move(list);
  q->answered.notify_all();
}

util::Error SecurityError(SECURITY_STATUS status) {
  return util::Errorf("%s (0x%08x)", util::win32::SystemMessage(static_cast<unsigned long>(status)),
                      static_cast<uint32_t>(status));
}

}  // namespace

util::Result<std::optional<ProxyURL>> AskSystem(std::string_view url, SystemProxyCache& cache, const util::Logf& logf) {
  if (!cache.MayQuery(util::Time::Now()) || WpadDisabled()) return std::optional<ProxyURL>();
  auto q = std::make_shared<Question>();
  // The question may outlive the wait: the thread holds its own reference.
  std::thread(Ask, util::win32::Wide(url), q).detach();
  std::unique_lock lock(q->mu);
  if (!q->answered.wait_for(lock, kSystemQueryLimit, [&] { return q->done; })) {
    lock.unlock();
    return cache.TimedOut(url, logf);
  }
  const DWORD code = q->code;
  const std::string list = q->list;
  lock.unlock();
  if (code != 0) return cache.Failed(url, code, util::win32::SystemMessage(code), util::Time::Now(), logf);
  if (list.empty()) return std::optional<ProxyURL>();
  return cache.Answered(list, logf);
}

util::Result<std::string> SingleSignOnHeader(const ProxyURL& proxy) {
  CredHandle cred;
  TimeStamp expiry;
  wchar_t package[] = L"Negotiate";
  SECURITY_STATUS status = AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, nullptr, nullptr,
                                                     nullptr, &cred, &expiry);
  if (status != SEC_E_OK) return util::Errorf("negotiate.AcquireCurrentUserCredentials: %w", SecurityError(status));
  std::wstring service = util::win32::Wide("HTTP/" + proxy.host);
  CtxtHandle context;
  SecBuffer out{0, SECBUFFER_TOKEN, nullptr};
  SecBufferDesc out_desc{SECBUFFER_VERSION, 1, &out};
  ULONG attributes = 0;
  status = InitializeSecurityContextW(&cred, nullptr, service.data(), ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_CONNECTION, 0,
                                      SECURITY_NATIVE_DREP, nullptr, 0, &context, &out_desc, &attributes, &expiry);
  if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
    FreeCredentialsHandle(&cred);
    return util::Errorf("negotiate.NewClientContext: %w", SecurityError(status));
  }
  std::vector<uint8_t> token(static_cast<uint8_t*>(out.pvBuffer), static_cast<uint8_t*>(out.pvBuffer) + out.cbBuffer);
  if (out.pvBuffer) FreeContextBuffer(out.pvBuffer);
  DeleteSecurityContext(&context);
  FreeCredentialsHandle(&cred);
  return NegotiateHeader(token);
}

}  // namespace lxhttpproxy
