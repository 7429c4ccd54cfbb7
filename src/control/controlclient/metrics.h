// Process-wide counters of the control client, named "controlclient_...".
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

namespace controlclient {

// The counter of that name; created at first use and never removed.
std::atomic<int64_t>& Metric(std::string_view name);
inline void CountMetric(std::string_view name, int64_t delta = 1) { Metric(name).fetch_add(delta); }

}  // namespace controlclient
