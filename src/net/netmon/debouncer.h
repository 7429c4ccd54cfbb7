// When the monitor looks at the network again: at once for the first notice
// of the system, then at most once a second while notices keep coming; and
// when the wall clock jumped (the computer slept), even without a notice.
// Pure: the caller gives the times and runs the evaluations it is told to.
#pragma once

#include <chrono>
#include <optional>

namespace netmon {

class Debouncer {
 public:
  using Steady = std::chrono::steady_clock::time_point;
  using Wall = std::chrono::system_clock::time_point;

  static constexpr std::chrono::seconds kSettle{1};
  static constexpr std::chrono::seconds kWallPoll{15};
  // A poll that comes this much later than the last one means a jump.
  static constexpr std::chrono::milliseconds kJumpThreshold{22'500};

  explicit Debouncer(Wall wallNow) : lastWall_(wallNow) {}

  // A notice: from the system (not forced) or after a jump (forced). A
  // notice already waiting absorbs the new one.
  void Notice(bool forced = false) {
    if (!pending_) pending_ = forced;
  }
  // The 15-second poll: records a jump and posts a forced notice when the
  // wall clock moved on by more than the threshold since the last poll.
  void PollWall(Wall now) {
    if (CheckWall(now)) Notice(true);
  }
  // The wall-clock check that every evaluation makes too: true once a jump
  // is recorded (until ClearJump).
  bool CheckWall(Wall now) {
    if (now - lastWall_ > kJumpThreshold) jump_ = now - lastWall_;
    lastWall_ = now;
    return jump_.count() != 0;
  }
  std::chrono::nanoseconds Jump() const { return jump_; }
  void ClearJump() { jump_ = {}; }

  // When the waiting notice may be evaluated; nothing when none waits.
  std::optional<Steady> Due() const {
    if (!pending_) return std::nullopt;
    return settled_;
  }
  // Takes the waiting notice if it is due at `now`: whether it was forced.
  // The next one waits until a second after this.
  std::optional<bool> Take(Steady now) {
    if (!pending_ || now < settled_) return std::nullopt;
    const bool forced = *pending_;
    pending_.reset();
    settled_ = now + kSettle;
    return forced;
  }

 private:
  std::optional<bool> pending_;
  Steady settled_{};
  Wall lastWall_;
  std::chrono::nanoseconds jump_{0};
};

}  // namespace netmon
