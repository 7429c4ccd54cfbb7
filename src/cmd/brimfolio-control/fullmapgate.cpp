/*
 * Grants up to `limit` turns at once and queues the rest first in, first out. The gate and every
 * Turn share one State, so a turn that outlives the gate still passes on. A finished turn goes
 * straight to the front waiter without lowering `running`, so `running` counts the turns granted.
 * A waiter that leaves before it is granted removes itself.
 */
#include "cmd/brimfolio-control/fullmapgate.h"

namespace controlserver {

struct FullMapGate::Turn::State {
  struct Waiter {
    explicit Waiter(asio::any_io_executor ex) : granted_event(std::move(ex)) {}
    util::Event granted_event;
    bool granted = false;
  };

  asio::any_io_executor ex;
  size_t limit = 0;
  size_t running = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  // A turn ends: the first waiter takes it over, or it is free.
  void Pass() {
    if (waiters.empty()) {
      --running;
      return;
    }
    auto next = std::move(waiters.front());
    waiters.pop_front();
    next->granted = true;
    next->granted_event.Set();
  }
};

FullMapGate::FullMapGate(asio::any_io_executor ex, size_t limit) : state_(std::make_shared<Turn::State>()) {
  state_->ex = std::move(ex);
  state_->limit = limit;
}

FullMapGate::Turn& FullMapGate::Turn::operator=(Turn&& o) noexcept {
  if (this != &o) {
    // The turn this object already holds is passed on first; otherwise it would never be returned.
    Release();
    gate_ = std::move(o.gate_);
  }
  return *this;
}

void FullMapGate::Turn::Release() {
  if (auto s = std::move(gate_)) s->Pass();
}

asio::awaitable<util::Result<FullMapGate::Turn>> FullMapGate::Wait(const util::Context& ctx) {
  std::shared_ptr<Turn::State> s = state_;
  if (ctx.Done()) co_return ctx.Err();
  // The fast path needs an empty queue, so a newcomer cannot pass the waiters. A limit of 0 always
  // takes this path.
  if (s->limit == 0 || (s->running < s->limit && s->waiters.empty())) {
    ++s->running;
    co_return Turn(s);
  }
  auto me = std::make_shared<Turn::State::Waiter>(s->ex);
  s->waiters.push_back(me);
  util::Error err = co_await me->granted_event.Wait(&ctx);
  if (!err && ctx.Done()) err = ctx.Err();
  // The event may be set just as the context ends. The granted turn is then wrapped and dropped on
  // return, which hands it to the next waiter.
  if (me->granted) {
    Turn turn(s);
    // Granted as the context ended: the turn goes on to the next in line.
    if (err) co_return err;
    co_return turn;
  }
  std::erase(s->waiters, me);
  co_return err;
}

size_t FullMapGate::running() const { return state_->running; }
size_t FullMapGate::waiting() const { return state_->waiters.size(); }

}  // namespace controlserver
