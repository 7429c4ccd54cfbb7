// How an accept loop rides out errors that pass by themselves: too many open
// files, no buffer space, a connection that was aborted before it was taken.
// The loop pauses (longer each time in a row, up to a second) and tries again,
// and reports such an error at most once per interval instead of per attempt.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

#include <boost/system/errc.hpp>

#include "util/errors.h"

namespace nethelper {

class AcceptBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kFirstPause = std::chrono::milliseconds(5);
  static constexpr Clock::duration kMaxPause = std::chrono::seconds(1);
  static constexpr Clock::duration kReportInterval = std::chrono::seconds(10);

  static bool Temporary(const util::Error& err) {
    namespace errc = boost::system::errc;
    auto code = err.Code();
    return code == errc::too_many_files_open || code == errc::too_many_files_open_in_system ||
           code == errc::no_buffer_space || code == errc::not_enough_memory || code == errc::connection_aborted;
  }

  struct Step {
    Clock::duration pause;
    bool report;
  };

  // After a temporary error at `now`: how long to wait before the next
  // accept, and whether this error is the one to report.
  Step Failed(Clock::time_point now) {
    pause_ = pause_ == Clock::duration::zero() ? kFirstPause : std::min(pause_ * 2, kMaxPause);
    bool report = !lastReport_ || now - *lastReport_ >= kReportInterval;
    if (report) lastReport_ = now;
    return {pause_, report};
  }

  void Succeeded() { pause_ = Clock::duration::zero(); }

 private:
  Clock::duration pause_{};
  std::optional<Clock::time_point> lastReport_;
};

}  // namespace nethelper
