#include "control/controlbase/buffer_pool.h"

#include <mutex>
#include <vector>

namespace controlbase {

namespace {

// Nodes may run on several loops in one process, hence the lock; it is held
// only to push or pop a pointer.
struct Pool {
  static constexpr size_t kMaxFree = 256;
  std::mutex mu;
  std::vector<std::unique_ptr<MessageBuffer>> free;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: buffers may be returned during exit
  return *pool;
}

}  // namespace

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& other) noexcept {
  if (this != &other) {
    Release();
    buf_ = std::move(other.buf_);
  }
  return *this;
}

PooledBuffer PooledBuffer::Get() {
  PooledBuffer b;
  Pool& pool = ThePool();
  {
    std::lock_guard lock(pool.mu);
    if (!pool.free.empty()) {
      b.buf_ = std::move(pool.free.back());
      pool.free.pop_back();
    }
  }
  if (!b.buf_) b.buf_ = std::make_unique<MessageBuffer>();
  return b;
}

void PooledBuffer::Release() {
  if (!buf_) return;
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mu);
  if (pool.free.size() < Pool::kMaxFree) pool.free.push_back(std::move(buf_));
  buf_.reset();
}

}  // namespace controlbase
