// A bounded cache of flow 5-tuples in order of recent use: the filter's
// memory of the UDP and SCTP flows this node started.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>

#include "net/packet/packet.h"

namespace filter {

class FlowCache {
 public:
  explicit FlowCache(size_t max_entries = 0) : MaxEntries(max_entries) {}

  // 0: unbounded.
  size_t MaxEntries;

  // Whether `t` is known; a found tuple becomes the most recent.
  bool Get(const packet::Tuple& t);
  // Makes `t` the most recent, adding it and evicting the least recent one
  // beyond MaxEntries.
  void Add(const packet::Tuple& t);
  void RemoveOldest();
  size_t Len() const { return m_.size(); }

 private:
  std::list<packet::Tuple> ll_;  // most recent first
  std::unordered_map<packet::Tuple, std::list<packet::Tuple>::iterator, packet::TupleHash> m_;
};

}  // namespace filter
