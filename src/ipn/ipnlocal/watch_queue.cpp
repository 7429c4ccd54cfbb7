/*
 * A single watcher's notification queue. Each push wakes a waiting Pop by cancelling a timer that
 * is set to never expire. CloseWith swaps the backlog for one final item, which Pop still returns.
 */
#include "ipn/ipnlocal/watch_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ipnlocal {

namespace asio = boost::asio;

bool WatchQueue::TryPush(ipn::Notify n) {
  if (closed_ || items_.size() >= kCapacity) return false;
  Push(std::move(n));
  return true;
}

void WatchQueue::Push(ipn::Notify n) {
  if (closed_) return;
  items_.push_back(std::move(n));
  Wake();
}

void WatchQueue::CloseWith(ipn::Notify last) {
  items_.clear();
  items_.push_back(std::move(last));
  closed_ = true;
  Wake();
}

asio::awaitable<std::optional<ipn::Notify>> WatchQueue::Pop(const util::Context& ctx) {
  auto reg = ctx.OnDone([this] { Wake(); });
  while (items_.empty() && !closed_ && !ctx.Done()) {
    // The timer never fires on its own, so only Wake's cancel ends this wait; as_tuple keeps the
    // cancel from throwing, and the loop then checks again.
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (items_.empty() || ctx.Done()) co_return std::nullopt;
  ipn::Notify n = std::move(items_.front());
  items_.pop_front();
  co_return n;
}

}  // namespace ipnlocal
