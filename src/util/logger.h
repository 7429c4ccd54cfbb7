// The log function handed to every component: it formats with Sprintf and
// passes one finished line to its sink. Components add their own prefix with
// WithPrefix ("magicsock: "); "[v1] ", "[v2] " and "[unexpected] " at the
// start of a format mark verbose and should-not-happen lines.
#pragma once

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

  template <class... A>
  void operator()(std::string_view format, const A&... args) const {
    if (sink_) (*sink_)(Sprintf(format, args...));
  }
  // Writes a finished line without formatting.
  void Line(std::string_view line) const {
    if (sink_) (*sink_)(line);
  }
  bool enabled() const { return sink_ != nullptr; }
  // A log function that puts `prefix` before every line.
  Logf WithPrefix(std::string prefix) const;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace util
