/*
 * Turns an event name and its fields into one JSON line with util::json::Writer and hands it to an
 * EventWriter's sink. emit stamps the time first. It then encodes and writes under one mutex that
 * every writer shares, so lines from concurrent callers never interleave.
 */
#include "net-helper/events.h"

#include <cstdio>
#include <mutex>

#include "util/json.h"
#include "util/time.h"

namespace nethelper {

namespace {

// A function-local static gives every EventWriter the same mutex, built on first use.
std::mutex& writeLock() {
  static std::mutex mu;
  return mu;
}

struct WriteValue {
  util::json::Writer& w;
  void operator()(const std::string& s) const { w.String(s); }
  void operator()(const std::vector<std::string>& list) const {
    w.BeginArray();
    for (const auto& s : list) w.String(s);
    w.EndArray();
  }
  void operator()(const RawJSON& raw) const { w.Raw(raw.text); }
};

}  // namespace

std::string encodeEvent(std::string_view event, Fields fields, std::string_view time) {
  fields["event"] = std::string(event);
  fields["time"] = std::string(time);
  util::json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : fields) {  // std::map orders keys bytewise
    w.Key(key);
    std::visit(WriteValue{w}, value);
  }
  w.EndObject();
  return w.Take();
}

EventWriter EventWriter::Stdout() {
  return EventWriter([](std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}

void EventWriter::emit(std::string_view event, Fields fields) const {
  // The time is taken before the lock, so under contention lines can reach the sink out of the
  // order of their stamps.
  std::string now = util::Time::Now().FormatRFC3339Local();
  std::lock_guard lock(writeLock());
  std::string line = encodeEvent(event, std::move(fields), now);
  line += '\n';
  (*sink_)(line);
}

}  // namespace nethelper
