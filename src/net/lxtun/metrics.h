// The wrapper's counters: process-wide ones named "lxtun_..." and, per
// wrapper, the dropped-packet metrics labelled by reason.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace lxtun {

// The process-wide counter of that name; created at first use, never removed.
std::atomic<int64_t>& Metric(std::string_view name);

// A counter per label, as the user metrics export it.
class LabelledCounter {
 public:
  explicit LabelledCounter(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }
  void Add(std::string_view label, int64_t n = 1);
  int64_t Get(std::string_view label) const;
  const std::map<std::string, int64_t, std::less<>>& Values() const { return values_; }

 private:
  std::string name_;
  std::map<std::string, int64_t, std::less<>> values_;
};

// The names of the two dropped-packet metrics.
inline constexpr std::string_view InboundDroppedPacketsMetric = "razidazede_reridev_urezovu_rozadaz_uvora";
inline constexpr std::string_view OutboundDroppedPacketsMetric = "lanternixd_outbound_dropped_packets_total";

}  // namespace lxtun
