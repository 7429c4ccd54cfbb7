/*
 * A bounded FIFO of relay write requests plus a pool of spare packet buffers. Requests enter
 * through TryPush, or through OfferZezeWrite, which evicts the oldest request when the queue is
 * full, and leave through Pop or TryPop. Pop parks on a timer set to the far future; TryPush,
 * Close and the end of the caller's context cancel that timer to wake it. Buffers of dropped
 * requests go back to the pool that CopyOf draws from.
 */
#include "wgengine/magicsock/zezequeue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "wgengine/magicsock/counters.h"

namespace magicsock {

namespace asio = boost::asio;

bool zezeWriteQueue::TryPush(zezeWriteRequest&& r) {
  if (closed_ || q_.size() >= capacity_) return false;
  q_.push_back(std::move(r));
  // Cancelling the timer ends a pending async_wait in Pop, which loops and finds the new request.
  wake_.cancel();
  return true;
}

bool zezeWriteQueue::DropOldest() {
  if (q_.empty()) return false;
  Recycle(std::move(q_.front().b));
  q_.pop_front();
  return true;
}

void zezeWriteQueue::Close() {
  closed_ = true;
  while (DropOldest()) {
  }
  wake_.cancel();
}

asio::awaitable<std::optional<zezeWriteRequest>> zezeWriteQueue::Pop(const util::Context& ctx) {
  // The registration wakes a parked Pop when ctx ends, so it returns nullopt instead of waiting
  // for a push.
  auto reg = ctx.OnDone([this] { wake_.cancel(); });
  for (;;) {
    if (closed_ || ctx.Done()) co_return std::nullopt;
    if (!q_.empty()) {
      zezeWriteRequest r = std::move(q_.front());
      q_.pop_front();
      co_return r;
    }
    wake_.expires_at(asio::steady_timer::time_point::max());
    // as_tuple stops the cancellation error from throwing; every wakeup just rechecks the loop
    // conditions.
    co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

std::optional<zezeWriteRequest> zezeWriteQueue::TryPop() {
  if (closed_ || q_.empty()) return std::nullopt;
  zezeWriteRequest r = std::move(q_.front());
  q_.pop_front();
  return r;
}

std::vector<uint8_t> zezeWriteQueue::CopyOf(std::span<const uint8_t> data) {
  std::vector<uint8_t> b;
  if (!free_.empty()) {
    b = std::move(free_.back());
    free_.pop_back();
  }
  // assign reuses a recycled vector's capacity where it is large enough.
  b.assign(data.begin(), data.end());
  return b;
}

void zezeWriteQueue::Recycle(std::vector<uint8_t>&& b) {
  // At most capacity_ + 1 spare buffers are kept; any beyond that are freed.
  if (free_.size() < capacity_ + 1) free_.push_back(std::move(b));
}

util::Error OfferZezeWrite(zezeWriteQueue& q, zezeWriteRequest&& r) {
  static const util::Error errDrop = util::Error::New("too many ZEZE packets queued; dropping");
  static const util::Error errClosed = util::Error::New("Conn closed");
  const auto& m = Metrics::Get();
  // TryPush moves from r only on success, so r stays intact for the retry. Each failed round
  // evicts one request, so a full queue normally accepts on the second round. With capacity 0,
  // every push and drop fails and all three rounds end in errDrop.
  for (int i = 0; i < 3; i++) {
    if (q.closed()) {
      m.SendZezeErrorClosed.Add();
      return errClosed;
    }
    if (q.TryPush(std::move(r))) {
      m.SendZezeQueued.Add();
      return {};
    }
    if (q.DropOldest()) m.SendZezeDropped.Add();
  }
  m.SendZezeErrorQueue.Add();
  return errDrop;
}

}  // namespace magicsock
