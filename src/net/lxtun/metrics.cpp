/*
 * Keeps LabelledCounter values in a map keyed by label, so Get reads zero for an unseen label and
 * samples come out in label order.
 */
#include "net/lxtun/metrics.h"

namespace lxtun {

void LabelledCounter::Add(std::string_view label, int64_t n) {
  auto it = values_.find(label);
  if (it == values_.end()) it = values_.emplace(std::string(label), 0).first;
  it->second += n;
}

int64_t LabelledCounter::Get(std::string_view label) const {
  auto it = values_.find(label);
  return it == values_.end() ? 0 : it->second;
}

void LabelledCounter::AddSamples(std::vector<util::metrics::Sample>& out) const {
  for (const auto& [label, n] : values_) out.push_back({name_, {{"reason", label}}, n});
}

}  // namespace lxtun
