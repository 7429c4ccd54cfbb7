/*
 * Implements Context and CancelScope on a ContextState that every handle shares, guarded by its
 * mutex. A nil err means the context is running; End sets it once and then runs the callbacks
 * registered with OnDone. A child links to its parent through an OnDone callback that holds only
 * weak pointers, and the child's parent_link unregisters that callback when the child state dies.
 * CancelScope turns the end of a context into an emit on an Asio cancellation signal.
 */
#include "util/context.h"

#include <map>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace util {

struct ContextState : std::enable_shared_from_this<ContextState> {
  std::mutex mu;
  asio::any_io_executor executor;
  Error err;
  std::optional<Context::Clock::time_point> deadline;
  // Keyed by ids from next_id, which only grow, so the callbacks run in the order they were
  // registered.
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  Context::Registration parent_link;  // unregisters from the parent when this state dies
  // Set only for contexts that own a deadline, and cancelled by End.
  std::unique_ptr<asio::steady_timer> timer;
};

// Unregisters whatever this one held before taking over the other's slot. The moved-from
// registration is left empty, so its destructor erases nothing.
Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  // If the state is gone there is nothing to erase. An id that End has already swapped out is
  // simply not found.
  if (auto s = state_.lock()) {
    std::lock_guard lock(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
}

Context Context::Background(asio::any_io_executor executor) {
  auto s = std::make_shared<ContextState>();
  s->executor = std::move(executor);
  return Context(std::move(s));
}

// The child starts with the parent's executor and deadline. If the parent has already ended,
// OnDone runs the link at once, and the child is returned already ended with the parent's error.
Context Context::WithCancel() const {
  auto s = std::make_shared<ContextState>();
  s->executor = state_->executor;
  s->deadline = Deadline();
  Context child(s);
  std::weak_ptr<ContextState> weak = s;
  s->parent_link = OnDone([weak, parent = std::weak_ptr<ContextState>(state_)] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c && p) {
      Error err;
      {
        std::lock_guard lock(p->mu);
        err = p->err;
      }
      Context(c).End(err);
    }
  });
  return child;
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto parent_deadline = Deadline();
  // A parent that ends sooner (or at the same time) wins. For example, asking for 1h under a 20ms
  // parent gives a plain child that keeps the 20ms deadline and has no timer.
  if (parent_deadline && *parent_deadline <= deadline) return WithCancel();
  Context child = WithCancel();
  auto& s = child.state_;
  {
    std::lock_guard lock(s->mu);
    s->deadline = deadline;
  }
  // A deadline already in the past ends the child at once and never arms the timer.
  if (Clock::now() >= deadline) {
    child.End(ErrDeadlineExceeded());
    return child;
  }
  s->timer = std::make_unique<asio::steady_timer>(s->executor, deadline);
  std::weak_ptr<ContextState> weak = s;
  // The lambda holds a weak pointer because the state owns the timer. An error code means End
  // cancelled the wait, so it does nothing.
  s->timer->async_wait([weak](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) Context(c).End(ErrDeadlineExceeded());
  });
  return child;
}

void Context::End(const Error& err) const {
  // The callbacks are swapped out under the lock and run after it is released. They may take this
  // mutex again, for example a Registration being reset or another OnDone. Only the first End gets
  // past the err check.
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->err) return;
    state_->err = err;
    callbacks.swap(state_->callbacks);
  }
  if (state_->timer) state_->timer->cancel();
  for (auto& [id, fn] : callbacks) fn();
}

void Context::Cancel() const { End(ErrCanceled()); }

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

asio::any_io_executor Context::executor() const { return state_->executor; }

// On an ended context, fn runs synchronously, outside the lock, and the returned Registration is
// empty.
Context::Registration Context::OnDone(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  fn();
  return {};
}

asio::awaitable<void> Context::Wait() const {
  if (Done()) co_return;
  // A timer that never expires, so only the OnDone cancel wakes it. reg is destroyed before the
  // timer, so the callback never touches a dead timer.
  asio::steady_timer timer(state_->executor, Clock::time_point::max());
  auto reg = OnDone([&timer] { timer.cancel(); });
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

CancelScope::CancelScope(const Context& ctx) : state_(std::make_shared<State>()) {
  reg_ = ctx.OnDone([state = state_, executor = ctx.executor()] {
    // An ended context runs this at once, before any operation holds the
    // slot: a signal emitted now would reach nobody, so it goes out once the
    // caller has started its operation.
    if (!state->constructed) {
      asio::post(executor, [state] { state->signal.emit(asio::cancellation_type::terminal); });
      return;
    }
    state->signal.emit(asio::cancellation_type::terminal);
  });
  // Set only after OnDone has returned, so a callback run from inside OnDone sees false.
  state_->constructed = true;
}

}  // namespace util
