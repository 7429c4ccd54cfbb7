/*
 * Next returns at most once per kInterval, the first call included. It lists each counter whose
 * value moved since the last value remembered in last_, as "name=+N" or "name=-N", and skips
 * unchanged counters.
 */
#include "loglant/metrics.h"

#include "util/metrics.h"

namespace loglant {

std::string MetricsDelta::Next(util::Time now) {
  if (!last_time_.IsZero() && now.Sub(last_time_) < kInterval) return "";
  last_time_ = now;
  std::string out;
  for (const auto& [name, value] : util::metrics::CounterValues()) {
    const auto it = last_.find(name);
    const int64_t delta = value - (it == last_.end() ? 0 : it->second);
    if (delta == 0) continue;
    last_[name] = value;
    if (!out.empty()) out += ' ';
    out += name + (delta > 0 ? "=+" : "=") + std::to_string(delta);
  }
  return out;
}

}  // namespace loglant
