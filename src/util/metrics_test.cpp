#include "util/metrics.h"

#include <gtest/gtest.h>

namespace util::metrics {
namespace {

// Families come out in name order under one TYPE line each, whichever source
// added their samples; labels are sorted within a family and escaped.
TEST(Metrics, PrometheusText) {
  const std::vector<Sample> samples = {
      {"lanternixd_outbound_dropped_packets_total", {{"reason", "too_short"}}, 3, Type::Counter},
      {"magicsock_netmap_num_peers", {}, 7, Type::Gauge},
      {"lanternixd_outbound_dropped_packets_total", {{"reason", "error"}}, 1, Type::Counter},
      {"odd", {{"a", "quote\" back\\slash\nline"}, {"b", ""}}, -2, Type::Counter},
  };
  EXPECT_EQ(PrometheusText(samples),
            "# TYPE lanternixd_outbound_dropped_packets_total counter\n"
            "lanternixd_outbound_dropped_packets_total{reason=\"error\"} 1\n"
            "lanternixd_outbound_dropped_packets_total{reason=\"too_short\"} 3\n"
            "# TYPE magicsock_netmap_num_peers gauge\n"
            "magicsock_netmap_num_peers 7\n"
            "# TYPE odd counter\n"
            "odd{a=\"quote\\\" back\\\\slash\\nline\",b=\"\"} -2\n");
  EXPECT_EQ(PrometheusText({}), "");
}

int64_t Find(const std::vector<Sample>& samples, std::string_view name, int64_t missing = -1) {
  for (const auto& s : samples)
    if (s.name == name) return s.value;
  return missing;
}

// One counter per name for the whole process; a source adds its samples for
// as long as its registration lives, also after a move.
TEST(Metrics, RegistryAndSources) {
  Counter& c = GetCounter("metricstest_events");
  EXPECT_EQ(&GetCounter("metricstest_events"), &c);
  c.Add(2);
  GetGauge("metricstest_level").Set(-4);
  EXPECT_EQ(CounterValues().at("metricstest_events"), c.Value());
  EXPECT_EQ(Find(Collect(), "metricstest_level"), -4);

  int64_t owned = 5;
  Registration outer;
  {
    Registration reg = AddSource([&](std::vector<Sample>& out) {
      out.push_back({"metricstest_owned", {{"kind", "x"}}, owned, Type::Counter});
      GetCounter("metricstest_read_during_collect").Add();  // no deadlock
    });
    EXPECT_EQ(Find(Collect(), "metricstest_owned"), 5);
    outer = std::move(reg);
  }
  owned = 6;
  EXPECT_EQ(Find(Collect(), "metricstest_owned"), 6);
  EXPECT_NE(PrometheusText(Collect()).find("metricstest_owned{kind=\"x\"} 6\n"), std::string::npos);
  outer.Reset();
  EXPECT_EQ(Find(Collect(), "metricstest_owned"), -1);
}

}  // namespace
}  // namespace util::metrics
