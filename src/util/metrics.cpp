/*
 * Holds the process-wide registry: named counters that are created on demand and owned here, and
 * sources registered by id that append owner-held samples. Collect reads the counters under one
 * mutex, releases it, then runs every source under a second mutex. That split lets a source call
 * GetCounter, and it makes Registration::Reset wait for a Collect that is running. PrometheusText
 * only formats the samples it is given and does not touch the registry.
 */
#include "util/metrics.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <tuple>

namespace util::metrics {

namespace {

struct Registry {
  std::mutex counters_mu;
  std::map<std::string, std::unique_ptr<Counter>, std::less<>> counters;
  // Held while sources run, so that unregistering waits for them.
  std::mutex sources_mu;
  std::map<uint64_t, Source> sources;
  uint64_t next_id = 1;
};

Registry& registry() {
  // Allocated once and never freed, so references returned by GetCounter stay valid even while
  // static destructors run.
  static Registry* r = new Registry;  // never destroyed: counters outlive static destructors
  return *r;
}

Counter& getOrCreate(std::string_view name, Type type) {
  auto& r = registry();
  std::lock_guard lock(r.counters_mu);
  auto it = r.counters.find(name);
  if (it == r.counters.end()) {
    // The type is fixed by the first call for a name; a later GetGauge with a counter's name
    // returns that counter unchanged.
    it = r.counters.emplace(std::string(name), std::make_unique<Counter>(std::string(name), type)).first;
  }
  return *it->second;
}

void appendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    // Escapes backslash, double quote and newline, the characters the Prometheus text format
    // escapes in label values; all other bytes pass through.
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

}  // namespace

Counter& GetCounter(std::string_view name) { return getOrCreate(name, Type::Counter); }
Counter& GetGauge(std::string_view name) { return getOrCreate(name, Type::Gauge); }

std::map<std::string, int64_t> CounterValues() {
  auto& r = registry();
  std::lock_guard lock(r.counters_mu);
  std::map<std::string, int64_t> out;
  for (const auto& [name, c] : r.counters) out.emplace(name, c->Value());
  return out;
}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    // Unregisters the source this object already held before taking over the other's id. The
    // moved-from object is left with id 0, so its destructor does nothing.
    Reset();
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void Registration::Reset() {
  // Id 0 means no source; AddSource hands out ids starting at 1.
  if (id_ == 0) return;
  auto& r = registry();
  std::lock_guard lock(r.sources_mu);
  // Taking sources_mu blocks while Collect is running sources, so once this returns the source is
  // not running and will not be called again.
  r.sources.erase(std::exchange(id_, 0));
}

Registration AddSource(Source source) {
  auto& r = registry();
  std::lock_guard lock(r.sources_mu);
  const uint64_t id = r.next_id++;
  r.sources.emplace(id, std::move(source));
  return Registration(id);
}

std::vector<Sample> Collect() {
  auto& r = registry();
  std::vector<Sample> out;
  {
    std::lock_guard lock(r.counters_mu);
    for (const auto& [name, c] : r.counters) out.push_back(Sample{name, {}, c->Value(), c->type()});
  }
  // counters_mu was released above, so a source that calls GetCounter does not deadlock.
  std::lock_guard lock(r.sources_mu);
  for (const auto& [id, source] : r.sources) source(out);
  return out;
}

std::string PrometheusText(const std::vector<Sample>& samples) {
  std::vector<const Sample*> sorted;
  sorted.reserve(samples.size());
  for (const auto& s : samples) sorted.push_back(&s);
  // Sorting by name and then by labels, compared pair by pair, groups each family together. The
  // stable sort keeps exact duplicates in input order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Sample* a, const Sample* b) {
    return std::tie(a->name, a->labels) < std::tie(b->name, b->labels);
  });
  std::string out;
  const std::string* family = nullptr;
  for (const Sample* s : sorted) {
    // The TYPE line is taken from the first sample of each family in sorted order.
    if (!family || *family != s->name) {
      family = &s->name;
      out += "# TYPE " + s->name + (s->type == Type::Gauge ? " gauge\n" : " counter\n");
    }
    out += s->name;
    if (!s->labels.empty()) {
      out += '{';
      for (size_t i = 0; i < s->labels.size(); i++) {
        if (i > 0) out += ',';
        out += s->labels[i].first + "=\"";
        appendEscaped(out, s->labels[i].second);
        out += '"';
      }
      out += '}';
    }
    out += ' ' + std::to_string(s->value) + '\n';
  }
  return out;
}

}  // namespace util::metrics
