/*
 * Keeps state in a mutex-guarded map; reads return a copy and writes never fail.
 */
#include "ipn/store/mem/mem.h"

namespace mem {

util::Result<std::vector<uint8_t>> Store::ReadState(const ipn::StateKey& id) {
  std::lock_guard lock(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return ipn::ErrStateNotExist();
  return it->second;
}

util::Error Store::WriteState(const ipn::StateKey& id, ipn::StateValue value) {
  std::lock_guard lock(mu_);
  // An empty byte string is kept as a present key with no bytes; only std::nullopt erases the key.
  if (value) cache_[id].assign(value->begin(), value->end());
  else cache_.erase(id);
  return {};
}

}  // namespace mem
