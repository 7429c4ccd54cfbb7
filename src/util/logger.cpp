/*
 * Adds per-format rate limiting to Logf and builds prefixed and rate-limited copies of a log
 * function. Copies share the sink and the limiter through shared pointers, so a prefixed copy of a
 * limited Logf draws on the same buckets. The limiter's notes go to the copy's own sink, so they
 * also carry its prefix.
 */
#include "util/logger.h"

#include <map>
#include <mutex>

#include "util/tokenbucket.h"

namespace util {

// One token bucket per format, a bounded number of formats.
class Logf::Limiter {
 public:
  Limiter(Clock::duration interval, int burst, std::function<Clock::time_point()> now)
      : lines_per_second_(1 / std::chrono::duration<double>(interval).count()), burst_(burst), now_(std::move(now)) {}

  bool Pass(std::string_view format, const Sink& sink) {
    std::unique_lock lock(mu_);
    Clock::time_point now = now_();
    auto it = buckets_.find(format);
    if (it == buckets_.end()) {
      // Clearing every bucket keeps memory bounded when many distinct formats appear, at the cost
      // of resetting all counts.
      if (buckets_.size() >= kMaxFormats) buckets_.clear();  // the next lines of each start afresh
      it = buckets_.emplace(std::string(format), Bucket{TokenBucket(lines_per_second_, burst_, now), 0}).first;
    }
    Bucket& b = it->second;
    std::string note;
    bool pass = b.lines.Take(1, now);
    if (pass) {
      if (b.dropped > 0) note = Sprintf("[RATELIMIT] format(%q) (%d dropped)", format, b.dropped);
      b.dropped = 0;
    } else if (b.dropped++ == 0) {
      note = Sprintf("[RATELIMIT] format(%q)", format);
    }
    // The sink is called after unlocking, so a slow sink does not keep other threads out of the
    // limiter.
    lock.unlock();
    if (!note.empty()) sink(note);
    return pass;
  }

 private:
  static constexpr size_t kMaxFormats = 100;
  struct Bucket {
    TokenBucket lines;
    int dropped;
  };
  const double lines_per_second_;
  const int burst_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;  // a log function may be shared by threads
  std::map<std::string, Bucket, std::less<>> buckets_;
};

Logf Logf::WithPrefix(std::string prefix) const {
  // A discarding log function stays discarding and gets no limiter.
  if (!sink_) return {};
  auto parent = sink_;
  Logf out([parent, prefix = std::move(prefix)](std::string_view line) {
    std::string s;
    s.reserve(prefix.size() + line.size());
    s += prefix;
    s += line;
    (*parent)(s);
  });
  out.limiter_ = limiter_;
  return out;
}

Logf Logf::RateLimited(Clock::duration interval, int burst, std::function<Clock::time_point()> now) const {
  Logf out = *this;
  if (sink_) out.limiter_ = std::make_shared<Limiter>(interval, burst, std::move(now));
  return out;
}

// Reached only from operator(), which calls it only when limiter_ is set, so both pointers are
// non-null here.
bool Logf::Pass(std::string_view format) const { return limiter_->Pass(format, *sink_); }

}  // namespace util
