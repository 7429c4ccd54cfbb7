// Cancellation and deadlines for tasks. A Context is a cheap handle to shared
// state; contexts derived from it end when it ends. Callbacks registered with
// OnDone run once, on the thread that ends the context (the node's loop, in
// practice), and must only cancel or post work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/errors.h"

namespace util {

namespace asio = boost::asio;

struct ContextState;

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A root context that never ends by itself. Deadlines of derived contexts
  // run their timers on `executor`.
  static Context Background(asio::any_io_executor executor);

  // A child that ends with this context or when Cancel() is called on it.
  Context WithCancel() const;
  // A child that also ends, with ErrDeadlineExceeded, at the deadline.
  Context WithDeadline(Clock::time_point deadline) const;
  Context WithTimeout(Clock::duration timeout) const { return WithDeadline(Clock::now() + timeout); }

  // Ends this context (and its descendants) with ErrCanceled; no-op when ended.
  void Cancel() const;
  bool Done() const;
  // Nil while running; ErrCanceled or ErrDeadlineExceeded once ended.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;
  asio::any_io_executor executor() const;

  // Keeps a callback registered while alive; destroying it unregisters.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    Registration(std::weak_ptr<ContextState> s, uint64_t id) : state_(std::move(s)), id_(id) {}
    void Reset();
    std::weak_ptr<ContextState> state_;
    uint64_t id_ = 0;
  };
  // Runs `fn` when the context ends (at once when it has already ended).
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  // Completes when the context ends.
  asio::awaitable<void> Wait() const;

 private:
  explicit Context(std::shared_ptr<ContextState> s) : state_(std::move(s)) {}
  void End(const Error& err) const;
  std::shared_ptr<ContextState> state_;
};

// Completion token that awaits an operation's (error_code, results...) as a
// tuple instead of throwing.
inline constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

// Turns a context's end into terminal cancellation of one Asio operation at a
// time: `co_await sock.async_read_some(buf, scope.token())` yields a tuple of
// (error_code, ...) and is aborted with operation_aborted when `ctx` ends,
// also when it ended before the operation started.
class CancelScope {
 public:
  explicit CancelScope(const Context& ctx);
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  auto token() { return asio::bind_cancellation_slot(state_->signal.slot(), kAwaitTuple); }

 private:
  struct State {
    asio::cancellation_signal signal;
    bool constructed = false;
  };
  std::shared_ptr<State> state_;
  Context::Registration reg_;
};

}  // namespace util
