#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>

#include "util/format.h"
#include "wgengine/dnsflush.h"

namespace wgengine {

namespace {

// Runs the command line in a detached process without a console and waits
// for it; an error when it cannot start or exits with a failure.
util::Error RunDetached(std::wstring commandLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                      nullptr, nullptr, &si, &pi)) {
    return util::Errorf("CreateProcess: error %d", int(GetLastError()));
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  if (code != 0) return util::Errorf("exit status %d", int(code));
  return {};
}

}  // namespace

CoalescedRunner::Run HostDNSCacheFlush(boost::asio::any_io_executor executor, util::Logf logf) {
  return [executor, logf](std::function<void()> done) {
    // The wait for the process blocks: it happens off the loop.
    std::thread([executor, logf, done = std::move(done)] {
      const auto start = std::chrono::steady_clock::now();
      util::Error err = RunDetached(L"ipconfig /flushdns");
      const auto took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      boost::asio::post(executor, [logf, done, err, took] {
        if (err) {
          logf("error running ipconfig /flushdns after %v: %v", took, err);
        } else {
          logf("ran ipconfig /flushdns in %v", took);
        }
        done();
      });
    }).detach();
  };
}

}  // namespace wgengine
