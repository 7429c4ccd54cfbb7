// How an accept loop rides out errors that pass by themselves
// (IsTemporaryAcceptError): too many open files, no buffer space, a
// connection that was aborted before it was taken. The loop pauses (longer
// each time in a row, up to a second) and tries again, and reports such an
// error at most once per interval instead of per attempt.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>
#include <utility>

namespace util {

// Lets a repeating complaint through at most once per period and counts the
// ones held back meanwhile.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Throttle(Clock::duration every) : every_(every) {}

  // Whether to report at `now`; if so, `held_back` is how many were skipped
  // since the last report.
  bool Allow(Clock::time_point now, size_t& held_back) {
    if (reported_ && now - last_ < every_) {
      skipped_++;
      return false;
    }
    reported_ = true;
    last_ = now;
    held_back = std::exchange(skipped_, 0);
    return true;
  }

 private:
  Clock::duration every_;
  Clock::time_point last_{};
  bool reported_ = false;
  size_t skipped_ = 0;
};

class AcceptBackoff {
 public:
  using Clock = Throttle::Clock;
  static constexpr Clock::duration kFirstPause = std::chrono::milliseconds(5);
  static constexpr Clock::duration kMaxPause = std::chrono::seconds(1);

  explicit AcceptBackoff(Clock::duration report_every) : reports_(report_every) {}

  struct Step {
    Clock::duration pause;
    bool report;
    size_t held_back;  // errors not reported since the last report
  };

  // After a temporary error at `now`: how long to wait before the next
  // accept, and whether this error is the one to report.
  Step Failed(Clock::time_point now) {
    pause_ = pause_ == Clock::duration::zero() ? kFirstPause : std::min(pause_ * 2, kMaxPause);
    Step step{pause_, false, 0};
    step.report = reports_.Allow(now, step.held_back);
    return step;
  }

  void Succeeded() { pause_ = Clock::duration::zero(); }

 private:
  Clock::duration pause_{};
  Throttle reports_;
};

// What a throttled report adds about the reports it held back:
// " (N more since the last report)", or nothing.
inline std::string HeldBackNote(size_t held_back) {
  return held_back ? " (" + std::to_string(held_back) + " more since the last report)" : "";
}

}  // namespace util
