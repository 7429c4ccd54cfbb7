/*
 * Hands out one process-wide counter per name, created at zero on first use. A mutex guards the
 * map, and each counter lives behind its own pointer, so returned references stay valid.
 */
#include "control/controlclient/metrics.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace controlclient {

std::atomic<int64_t>& Metric(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::atomic<int64_t>>, std::less<>> counters;
  std::lock_guard lock(mu);
  auto it = counters.find(name);
  if (it == counters.end())
    it = counters.emplace(std::string(name), std::make_unique<std::atomic<int64_t>>(0)).first;
  return *it->second;
}

}  // namespace controlclient
