// The JSON records the uploader buffers and sends, one per log line, built
// without any I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/time.h"

namespace loglant {

// Text longer than this is cut, and ends with "…+" and the bytes left out.
inline constexpr size_t kMaxTextSize = 16 << 10;

// What a record says about itself, in its "loglant" member.
struct RecordMeta {
  util::Time ClientTime;  // zero: left out
  uint32_t ProcID = 0;    // 0: left out
  uint64_t ProcSeq = 0;   // 0: left out
  std::string Metrics;    // counter changes; empty: left out
};

// Removes the verbosity marker of a log line: every "[v1] " or "[v2] ",
// or the structured-record marker ("[v", a zero byte, "JSON]", a digit)
// with everything before it. Returns the level, 0 when there was none.
int TakeLevel(std::string& line);

// The record of one line (after TakeLevel): a JSON object line keeps its
// members after the "loglant" member (a member of that name it had is
// reported as a "duplicate loglant member" error), any other line becomes
// "text". A record longer than `limit` bytes is replaced by one that reports
// "entry too large: %d bytes" with the line's first `limit`/6 bytes.
std::string EncodeRecord(std::string_view line, int level, const RecordMeta& meta, size_t limit);

// A "text" record of `text` (cut at kMaxTextSize), whatever it holds.
std::string EncodeText(std::string_view text, int level, const RecordMeta& meta);

// Whether `line` is a single JSON object.
bool IsJSONObject(std::string_view line);

}  // namespace loglant

namespace loglant {

// A record that carries only an error, such as a failed buffer read.
std::string EncodeError(std::string_view detail);

}  // namespace loglant
