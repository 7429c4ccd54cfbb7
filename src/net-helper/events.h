// Event lines: one JSON object per line on standard output, keys in byte
// order, with "event" and "time" set by the writer. One process-wide lock
// keeps lines from concurrent tasks whole.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nethelper {

// An already encoded JSON value, embedded as it is.
struct RawJSON {
  std::string text;
};

using FieldValue = std::variant<std::string, std::vector<std::string>, RawJSON>;
using Fields = std::map<std::string, FieldValue>;

// One event line without its line feed; "event" and "time" replace any such
// fields of the caller.
std::string encodeEvent(std::string_view event, Fields fields, std::string_view time);

class EventWriter {
 public:
  using Sink = std::function<void(std::string_view line)>;
  explicit EventWriter(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}
  // Writes to standard output; a failed write is ignored.
  static EventWriter Stdout();

  // Stamps the line with the local time (taken before the lock), encodes it
  // and writes it with its line feed.
  void emit(std::string_view event, Fields fields = {}) const;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace nethelper
