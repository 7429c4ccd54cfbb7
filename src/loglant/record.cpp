/*
 * Builds the one-line JSON records the uploader sends. TakeLevel strips a verbosity marker.
 * EncodeRecord turns a JSON object line into a record whose metadata comes first, turns any other
 * line into a "text" record through EncodeText, and falls back to an error record when the result
 * exceeds the limit. AppendMeta writes "{" and the metadata members, leaving a trailing comma when
 * it wrote any. Callers then append their members and finish with CloseAfterMeta or a closing
 * brace.
 */
#include "loglant/record.h"

#include <boost/json.hpp>

#include "util/format.h"
#include "util/json.h"

namespace loglant {

namespace {

// The marker is 8 bytes with an embedded zero byte; the explicit length keeps the zero from ending
// the view.
constexpr std::string_view kJSONMarker{"[v\0JSON]", 8};

// The longest prefix of `s` of at most `n` bytes that does not split a
// UTF-8 character.
std::string_view CutUTF8(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

// Opens the record with its metadata members; `error_data` is raw JSON.
void AppendMeta(std::string& out, const RecordMeta& meta, int level, std::string_view error_detail,
                std::string_view error_data) {
  out += '{';
  bool any = false;
  auto sep = [&] {
    if (any) out += ',';
    any = true;
  };
  // The "loglant" member is written only when at least one of its fields is set; a zero time, a
  // zero ID and an empty detail are left out.
  if (!meta.ClientTime.IsZero() || meta.ProcID || meta.ProcSeq || !error_detail.empty()) {
    out += "\"loglant\":{";
    bool first = true;
    auto inner = [&](std::string_view key) {
      if (!first) out += ',';
      first = false;
      out += '"';
      out += key;
      out += "\":";
    };
    if (!meta.ClientTime.IsZero()) {
      inner("client_time");
      util::json::AppendQuoted(out, meta.ClientTime.FormatRFC3339Nano());
    }
    if (meta.ProcID) {
      inner("proc_id");
      out += std::to_string(meta.ProcID);
    }
    if (meta.ProcSeq) {
      inner("proc_seq");
      out += std::to_string(meta.ProcSeq);
    }
    if (!error_detail.empty()) {
      inner("error");
      out += "{\"detail\":";
      util::json::AppendQuoted(out, error_detail);
      if (!error_data.empty()) {
        out += ",\"bad_data\":";
        out += error_data;
      }
      out += '}';
    }
    out += '}';
    any = true;
  }
  if (!meta.Metrics.empty()) {
    sep();
    out += "\"metrics\":";
    util::json::AppendQuoted(out, meta.Metrics);
  }
  if (level > 0) {
    sep();
    out += "\"v\":" + std::to_string(level);
  }
  // The trailing comma is left for the caller's first member; CloseAfterMeta removes it when no
  // member follows.
  if (any) out += ',';
}

void CloseAfterMeta(std::string& out) {
  // For example, "{}" at level 1 gives `{"loglant":{...},"v":1,`, and popping the comma yields
  // `...,"v":1}`.
  if (out.back() == ',') out.pop_back();
  out += '}';
}

}  // namespace

int TakeLevel(std::string& line) {
  // "[v1] " is tried before "[v2] ". Every occurrence of the first kind found is removed and the
  // other kind is left, so "[v2] a [v2] b" becomes "a b".
  for (const auto& [marker, level] : {std::pair{std::string_view("[v1] "), 1}, {std::string_view("[v2] "), 2}}) {
    if (line.find(marker) == std::string::npos) continue;
    std::string out;
    std::string_view rest = line;
    for (size_t i; (i = rest.find(marker)) != std::string_view::npos; rest.remove_prefix(i + marker.size()))
      out.append(rest.substr(0, i));
    out.append(rest);
    line = std::move(out);
    return level;
  }
  const size_t i = line.find(kJSONMarker);
  // At least one byte must follow the digit. Everything up to and including the digit is erased,
  // and the digit becomes the level.
  if (i != std::string::npos && line.size() >= i + kJSONMarker.size() + 2) {
    const char digit = line[i + kJSONMarker.size()];
    if (digit >= '0' && digit <= '9') {
      line.erase(0, i + kJSONMarker.size() + 1);
      return digit - '0';
    }
  }
  return 0;
}

bool IsJSONObject(std::string_view line) {
  if (line.empty() || line[0] != '{') return false;
  auto v = util::json::Parse(line);
  return v && v->is_object();
}

std::string EncodeText(std::string_view text, int level, const RecordMeta& meta) {
  std::string out;
  out.reserve(text.size() + 96);
  AppendMeta(out, meta, level, "", "");
  out += "\"text\":";
  const std::string_view kept = CutUTF8(text, kMaxTextSize);
  util::json::AppendQuoted(out, kept);
  // The closing quote is replaced by "…+N\"", where N is the number of bytes left out; 20,000 'a's
  // give "…+3616".
  if (kept.size() < text.size()) {
    out.pop_back();  // the closing quote
    out += util::Sprintf("…+%d\"", text.size() - kept.size());
  }
  out += '}';
  return out;
}

std::string EncodeRecord(std::string_view line, int level, const RecordMeta& meta, size_t limit) {
  std::string out;
  // A line that does not start with '{' is not parsed at all.
  auto parsed = line.empty() || line[0] != '{' ? util::Result<boost::json::value>(util::Error::New("text"))
                                               : util::json::Parse(line);
  if (parsed && parsed->is_object()) {
    boost::json::object& obj = parsed->as_object();
    std::string detail, data;
    if (auto it = obj.find("loglant"); it != obj.end()) {
      detail = "duplicate loglant member";
      data = boost::json::serialize(it->value());
      // The line's own "loglant" value moves into error.bad_data, so the record keeps a single
      // "loglant" member.
      obj.erase(it);
    }
    AppendMeta(out, meta, level, detail, data);
    const std::string members = boost::json::serialize(obj);
    // Drops the braces of the serialized object; "{}" adds nothing, and CloseAfterMeta then
    // removes the trailing comma.
    out.append(members, 1, members.size() - 2);  // without the braces
    CloseAfterMeta(out);
  } else {
    out = EncodeText(line, level, meta);
  }
  if (out.size() <= limit) return out;
  std::string data;
  // With a limit of 600, the error keeps the line's first 100 bytes as a JSON string.
  util::json::AppendQuoted(data, CutUTF8(line, limit / 6));
  std::string too_large;
  AppendMeta(too_large, meta, level, util::Sprintf("entry too large: %d bytes", out.size()), data);
  CloseAfterMeta(too_large);
  return too_large;
}

}  // namespace loglant

namespace loglant {

std::string EncodeError(std::string_view detail) {
  std::string out;
  // With empty metadata and level 0, the record is only {"loglant":{"error":{"detail":...}}}.
  AppendMeta(out, RecordMeta{}, 0, detail, "");
  CloseAfterMeta(out);
  return out;
}

}  // namespace loglant
