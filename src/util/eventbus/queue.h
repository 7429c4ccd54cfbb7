// A first-in first-out list that reuses its storage: removing the head only
// advances `start`, and the live entries slide back to the front when an
// addition would otherwise have to grow a store whose head has moved on.
#pragma once

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace eventbus {

template <class T>
class queue {
 public:
  // capacity 0 means unbounded.
  explicit queue(size_t capacity = 0) : capacity_(capacity) {
    if (capacity_ > 0) vals_.reserve(capacity_);
  }

  size_t Len() const { return vals_.size() - start_; }
  bool Empty() const { return Len() == 0; }
  bool Full() const { return capacity_ > 0 && Len() >= capacity_; }
  size_t Capacity() const { return capacity_; }

  // Appends v; false (and nothing added) when the queue is full.
  bool Add(T v) {
    if (Full()) return false;
    const size_t store = capacity_ > 0 ? capacity_ : vals_.capacity();
    if (start_ > 0 && vals_.size() == store) {
      std::move(vals_.begin() + start_, vals_.end(), vals_.begin());
      vals_.resize(vals_.size() - start_);
      start_ = 0;
    }
    vals_.push_back(std::move(v));
    return true;
  }

  const T& Peek() const { return vals_[start_]; }

  // Removes the head, clearing its slot so that what it held is released.
  void Drop() {
    vals_[start_] = T{};
    ++start_;
    if (start_ == vals_.size()) {
      vals_.clear();
      start_ = 0;
    }
  }

  // The live entries, head first.
  std::vector<T> Snapshot() const { return std::vector<T>(vals_.begin() + start_, vals_.end()); }

  // Where the head sits in the store; exposed so that tests can watch the reuse.
  size_t StartForTest() const { return start_; }

 private:
  std::vector<T> vals_;
  size_t start_ = 0;
  size_t capacity_;
};

}  // namespace eventbus
