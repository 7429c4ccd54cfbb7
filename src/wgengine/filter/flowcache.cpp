/*
 * Keeps flow tuples in a list ordered most recent first, with a hash map from each tuple to its
 * list node, so lookups and moves to the front take constant time; both containers hold the same
 * tuples.
 */
#include "wgengine/filter/flowcache.h"

namespace filter {

bool FlowCache::Get(const packet::Tuple& t) {
  auto it = m_.find(t);
  if (it == m_.end()) return false;
  ll_.splice(ll_.begin(), ll_, it->second);
  return true;
}

void FlowCache::Add(const packet::Tuple& t) {
  if (auto it = m_.find(t); it != m_.end()) {
    ll_.splice(ll_.begin(), ll_, it->second);
    return;
  }
  if (MaxEntries != 0 && m_.size() >= MaxEntries) {
    // Reuse the evicted node instead of allocating a new one.
    auto last = std::prev(ll_.end());
    // The map entry goes before the node is overwritten, because its key is the tuple the node
    // still holds.
    m_.erase(*last);
    *last = t;
    ll_.splice(ll_.begin(), ll_, last);
  } else {
    ll_.push_front(t);
  }
  m_.emplace(t, ll_.begin());
}

void FlowCache::RemoveOldest() {
  if (ll_.empty()) return;
  // The map entry is erased through the back tuple before the node holding it is popped.
  m_.erase(ll_.back());
  ll_.pop_back();
}

}  // namespace filter
