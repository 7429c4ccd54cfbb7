/*
 * Watches SIGINT, SIGTERM and SIGHUP through an asio signal set. watchInterrupts creates a
 * SignalWatch and arms its first wait. Each completed wait runs the stored callback at most once,
 * because it is swapped for null, and then re-arms, so later signals are absorbed rather than left
 * to their default action. The waits hold only a weak pointer, so dropping the handle ends the
 * chain.
 */
#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "net-helper/interrupt.h"

namespace nethelper {

namespace {

// SIGINT is Ctrl+C; SIGTERM a termination request (log-off, shut-down,
// a service manager); SIGHUP the closing of the terminal.
class SignalWatch : public std::enable_shared_from_this<SignalWatch> {
 public:
  SignalWatch(boost::asio::any_io_executor executor, std::function<void()> onInterrupt)
      : signals_(executor, SIGINT, SIGTERM, SIGHUP), onInterrupt_(std::move(onInterrupt)) {}
  // The non-throwing clear removes the signals from the set while the watch is destroyed.
  ~SignalWatch() {
    boost::system::error_code ec;
    signals_.clear(ec);
  }

  void Arm() {
    signals_.async_wait([weak = weak_from_this()](boost::system::error_code ec, int) {
      auto self = weak.lock();
      // An aborted wait, or a watch already released, stops the re-arming chain here.
      if (ec || !self) return;
      // The exchange leaves null behind, so a second signal finds nothing to call and only
      // re-arms.
      if (auto fn = std::exchange(self->onInterrupt_, nullptr)) fn();
      self->Arm();
    });
  }

 private:
  boost::asio::signal_set signals_;
  std::function<void()> onInterrupt_;
};

}  // namespace

std::shared_ptr<void> watchInterrupts(boost::asio::any_io_executor executor, std::function<void()> onInterrupt) {
  auto watch = std::make_shared<SignalWatch>(executor, std::move(onInterrupt));
  watch->Arm();
  return watch;
}

}  // namespace nethelper
