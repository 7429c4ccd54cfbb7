// The "metrics" member of the uploaded records: how the process counters
// moved since the last time, at most once a minute, so that a log reader
// sees the counters without each line paying for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "util/time.h"

namespace loglant {

class MetricsDelta {
 public:
  static constexpr std::chrono::minutes kInterval{1};

  // "name=+N name=-N ..." for the counters that changed since the last
  // text (sorted by name; the first time, every counter that is not zero);
  // empty before kInterval has passed or when nothing changed.
  std::string Next(util::Time now);

 private:
  std::map<std::string, int64_t> last_;
  util::Time last_time_;
};

}  // namespace loglant
