// The wrapper's counters: process-wide ones named "lxtun_..." in the
// registry and, per wrapper, the dropped-packet metrics labelled by reason,
// which the wrapper adds to the registry.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "util/metrics.h"

namespace lxtun {

// The process-wide counter of that name.
inline util::metrics::Counter& Metric(std::string_view name) { return util::metrics::GetCounter(name); }

// A counter per label, as the user metrics export it.
class LabelledCounter {
 public:
  explicit LabelledCounter(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  void Add(std::string_view label, int64_t n = 1);
  int64_t Get(std::string_view label) const;
  const std::map<std::string, int64_t, std::less<>>& Values() const { return values_; }
  // One sample per label, labelled "reason".
  void AddSamples(std::vector<util::metrics::Sample>& out) const;

 private:
  std::string name_;
  std::map<std::string, int64_t, std::less<>> values_;
};

// The names of the two dropped-packet metrics, twins but for the direction.
inline constexpr std::string_view InboundDroppedPacketsMetric = "lanternixd_inbound_dropped_packets_total";
inline constexpr std::string_view OutboundDroppedPacketsMetric = "lanternixd_outbound_dropped_packets_total";

}  // namespace lxtun
