#include <windows.h>

#include <mutex>

#include <boost/asio/post.hpp>

#include "net-helper/interrupt.h"

namespace nethelper {

namespace {

// Console control events arrive on a thread of their own that Windows starts
// in the process: each is passed to the loop of the live watch. Ctrl+C and
// Ctrl+Break return at once; for a console close, log-off or shut-down
// Windows ends the process as soon as the handler returns, so the handler
// waits (up to the system's own limit) for the orderly stop to finish and
// the process to exit by itself.
class ConsoleWatch : public std::enable_shared_from_this<ConsoleWatch> {
 public:
  ConsoleWatch(boost::asio::any_io_executor executor, std::function<void()> onInterrupt)
      : executor_(std::move(executor)), onInterrupt_(std::move(onInterrupt)) {}

  void Arm() {
    std::lock_guard lock(mu);
    current = weak_from_this();
    if (!installed) installed = SetConsoleCtrlHandler(&ConsoleWatch::Handler, TRUE) != 0;
  }

  ~ConsoleWatch() {
    std::lock_guard lock(mu);
    if (current.expired()) current.reset();
  }

 private:
  static BOOL WINAPI Handler(DWORD event) {
    std::shared_ptr<ConsoleWatch> self;
    {
      std::lock_guard lock(mu);
      self = current.lock();
    }
    if (!self) return FALSE;  // the default: end the process
    boost::asio::post(self->executor_, [weak = std::weak_ptr(self)] {
      if (auto s = weak.lock()) {
        if (auto fn = std::exchange(s->onInterrupt_, nullptr)) fn();
      }
    });
    self.reset();
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(INFINITE);
    return TRUE;
  }

  static inline std::mutex mu;
  static inline std::weak_ptr<ConsoleWatch> current;
  static inline bool installed = false;

  boost::asio::any_io_executor executor_;
  std::function<void()> onInterrupt_;  // touched on the loop only
};

}  // namespace

std::shared_ptr<void> watchInterrupts(boost::asio::any_io_executor executor, std::function<void()> onInterrupt) {
  auto watch = std::make_shared<ConsoleWatch>(executor, std::move(onInterrupt));
  watch->Arm();
  return watch;
}

}  // namespace nethelper
