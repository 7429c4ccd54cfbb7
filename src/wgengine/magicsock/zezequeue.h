// The bounded queue between the socket's senders and one relay connection's
// writer. Senders never block: when the queue is full they take out the
// oldest request and try again. The writer waits for requests.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "types/key/node.h"
#include "util/context.h"
#include "util/errors.h"
#include "wgengine/magicsock/packet.h"

namespace magicsock {

struct zezeWriteRequest {
  epAddr addr;              // relay pseudo-address
  key::NodePublic pubKey;   // destination node key
  std::vector<uint8_t> b;   // a private copy of the packet
  bool isDisco = false;
};

class zezeWriteQueue {
 public:
  static constexpr size_t kCapacity = 32;
  explicit zezeWriteQueue(boost::asio::any_io_executor ex, size_t capacity = kCapacity)
      : capacity_(capacity), wake_(ex, boost::asio::steady_timer::time_point::max()) {}

  size_t size() const { return q_.size(); }
  bool closed() const { return closed_; }
  // Queues `r` unless the queue is full or closed.
  bool TryPush(zezeWriteRequest&& r);
  // Takes out the oldest request, if any, and recycles its buffer.
  bool DropOldest();
  // Ends the queue: waiting and later Pops return nothing.
  void Close();
  // The next request; nothing once `ctx` ends or the queue is closed.
  boost::asio::awaitable<std::optional<zezeWriteRequest>> Pop(const util::Context& ctx);
  // The next request if one is queued now.
  std::optional<zezeWriteRequest> TryPop();

  // A buffer holding a copy of `data`, reusing one that came back.
  std::vector<uint8_t> CopyOf(std::span<const uint8_t> data);
  void Recycle(std::vector<uint8_t>&& b);

 private:
  size_t capacity_;
  std::deque<zezeWriteRequest> q_;
  std::vector<std::vector<uint8_t>> free_;
  boost::asio::steady_timer wake_;
  bool closed_ = false;
};

// Offers a packet to a region's queue, dropping the oldest request when it is
// full. No error: it was queued; otherwise "Conn closed", or "too many ZEZE
// packets queued; dropping" after three failed tries.
util::Error OfferZezeWrite(zezeWriteQueue& q, zezeWriteRequest&& r);

}  // namespace magicsock
