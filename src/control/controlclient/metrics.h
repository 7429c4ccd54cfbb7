// The control client's counters, named "controlclient_...", in the
// process-wide registry.
#pragma once

#include <cstdint>
#include <string_view>

#include "util/metrics.h"

namespace controlclient {

inline util::metrics::Counter& Metric(std::string_view name) { return util::metrics::GetCounter(name); }
inline void CountMetric(std::string_view name, int64_t delta = 1) { Metric(name).Add(delta); }

}  // namespace controlclient
