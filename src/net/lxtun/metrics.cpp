#include "net/lxtun/metrics.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace lxtun {

std::atomic<int64_t>& Metric(std::string_view name) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<std::atomic<int64_t>>> counters;
  std::lock_guard lock(mu);
  auto& c = counters[std::string(name)];
  if (!c) c = std::make_unique<std::atomic<int64_t>>(0);
  return *c;
}

void LabelledCounter::Add(std::string_view label, int64_t n) {
  auto it = values_.find(label);
  if (it == values_.end()) it = values_.emplace(std::string(label), 0).first;
  it->second += n;
}

int64_t LabelledCounter::Get(std::string_view label) const {
  auto it = values_.find(label);
  return it == values_.end() ? 0 : it->second;
}

}  // namespace lxtun
