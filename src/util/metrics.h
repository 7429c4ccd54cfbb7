// One process-wide registry of the node's metrics, so that the counters of
// every component (magic socket, WireGuard, TUN wrapper, stack glue, control
// client) are read and printed together, in the Prometheus text format.
//
// Plain counters live in the registry, named with their component as prefix
// ("magicsock_send_udp"). Labelled metrics that belong to one instance (a
// socket's traffic per path, a wrapper's drops per reason, a device's
// handshakes) stay with their owner, which registers a source that adds
// them whenever the registry is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace util::metrics {

enum class Type { Counter, Gauge };

// A named value that any thread may change and read.
class Counter {
 public:
  Counter(std::string name, Type type) : name_(std::move(name)), type_(type) {}
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  void Add(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Set(int64_t n) { v_.store(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }
  const std::string& Name() const { return name_; }
  Type type() const { return type_; }

 private:
  std::string name_;
  Type type_;
  std::atomic<int64_t> v_{0};
};

// The counter of that name, created on first use; the reference stays valid
// for the life of the process. A gauge may go down or be set.
Counter& GetCounter(std::string_view name);
Counter& GetGauge(std::string_view name);

// The registry's counters by name, with their current values.
std::map<std::string, int64_t> CounterValues();

// One value of a metric family, with its labels.
struct Sample {
  std::string name;
  std::vector<std::pair<std::string, std::string>> labels;
  int64_t value = 0;
  Type type = Type::Counter;
};

// Adds an owner's samples. It runs on the thread that reads the registry,
// with other reads held off; it may use GetCounter but must not register or
// unregister a source.
using Source = std::function<void(std::vector<Sample>& out)>;

// Keeps a source registered until it is destroyed, which waits for a read
// in progress to end.
class Registration {
 public:
  Registration() = default;
  explicit Registration(uint64_t id) : id_(id) {}
  Registration(Registration&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { Reset(); }
  void Reset();

 private:
  uint64_t id_ = 0;
};

[[nodiscard]] Registration AddSource(Source source);

// Every sample: the registry's counters, then what each source adds.
std::vector<Sample> Collect();

// The samples in the Prometheus text exposition format (version 0.0.4):
// families in name order, each under one "# TYPE" line, its samples in
// label order; label values escaped.
std::string PrometheusText(const std::vector<Sample>& samples);

}  // namespace util::metrics
