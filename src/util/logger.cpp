#include "util/logger.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace util {

// One token bucket per format, a bounded number of formats.
class Logf::Limiter {
 public:
  Limiter(Clock::duration interval, int burst, std::function<Clock::time_point()> now)
      : interval_(interval), burst_(burst), now_(std::move(now)) {}

  bool Pass(std::string_view format, const Sink& sink) {
    std::unique_lock lock(mu_);
    Clock::time_point now = now_();
    auto it = buckets_.find(format);
    if (it == buckets_.end()) {
      if (buckets_.size() >= kMaxFormats) buckets_.clear();  // the next lines of each start afresh
      it = buckets_.emplace(std::string(format), Bucket{double(burst_), now, 0}).first;
    }
    Bucket& b = it->second;
    if (now > b.last) {
      b.tokens = std::min(double(burst_), b.tokens + std::chrono::duration<double>(now - b.last) /
                                                         std::chrono::duration<double>(interval_));
      b.last = now;
    }
    std::string note;
    bool pass = b.tokens >= 1;
    if (pass) {
      b.tokens -= 1;
      if (b.dropped > 0) note = Sprintf("[RATELIMIT] format(%q) (%d dropped)", format, b.dropped);
      b.dropped = 0;
    } else if (b.dropped++ == 0) {
      note = Sprintf("[RATELIMIT] format(%q)", format);
    }
    lock.unlock();
    if (!note.empty()) sink(note);
    return pass;
  }

 private:
  static constexpr size_t kMaxFormats = 100;
  struct Bucket {
    double tokens;
    Clock::time_point last;
    int dropped;
  };
  const Clock::duration interval_;
  const int burst_;
  const std::function<Clock::time_point()> now_;
  std::mutex mu_;  // a log function may be shared by threads
  std::map<std::string, Bucket, std::less<>> buckets_;
};

Logf Logf::WithPrefix(std::string prefix) const {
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

bool Logf::Pass(std::string_view format) const { return limiter_->Pass(format, *sink_); }

}  // namespace util
