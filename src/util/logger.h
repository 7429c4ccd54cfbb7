// The log function handed to every component: it formats with Sprintf and
// passes one finished line to its sink. Components add their own prefix with
// WithPrefix ("magicsock: "); "[v1] ", "[v2] " and "[unexpected] " at the
// start of a format mark verbose and should-not-happen lines. Lines logged
// per packet go through a rate-limited copy (ForPackets), so that a flood of
// packets never becomes a flood of lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/format.h"

namespace util {

class Logf {
 public:
  using Sink = std::function<void(std::string_view line)>;
  Logf() = default;  // discards everything
  explicit Logf(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}
  static Logf Discard() { return Logf(); }

  using Clock = std::chrono::steady_clock;

  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    if (!sink_ || (limiter_ && !Pass(format))) return;
    (*sink_)(Sprintf(format, args...));
  }
  // Writes a finished line without formatting.
  void Line(std::string_view line) const {
    if (sink_) (*sink_)(line);
  }
  bool enabled() const { return sink_ != nullptr; }
  // A log function that puts `prefix` before every line (and keeps any
  // rate limit of this one).
  Logf WithPrefix(std::string prefix) const;

  // A copy that lets through at most `burst` lines of one format at once and
  // then one per `interval`. The first line held back is replaced by
  // "[RATELIMIT] format(...)", and the next one let through is preceded by
  // the number dropped. Formats, not finished lines, are counted, so lines
  // that differ only in their values share one limit.
  Logf RateLimited(Clock::duration interval, int burst, std::function<Clock::time_point()> now = Clock::now) const;
  // The limit for lines logged per packet: 3 at once, then one per 5 s.
  Logf ForPackets() const { return RateLimited(std::chrono::seconds(5), 3); }

 private:
  class Limiter;
  bool Pass(std::string_view format) const;

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<Limiter> limiter_;
};

}  // namespace util
