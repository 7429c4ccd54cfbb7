/*
 * Writes JSON text by hand so that escapes, number forms and member order come out exactly as the
 * header describes, and parses through Boost.JSON. Writer appends to one string. Before each key
 * or value, Separate decides whether a comma is due, using a stack of per-container flags and the
 * flag that Key sets. Value and Marshal walk a parsed tree through the same Writer and sort object
 * keys on the way. Indent re-spaces the compact result, and the base64 helpers serve byte fields.
 */
#include "util/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include <boost/json/parse.hpp>

#include "util/format.h"
#include "util/utf8.h"

namespace util::json {

// Copies each run of bytes that needs no escape in one append from `start`; every escape first
// flushes the run before it.
void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        i++;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
      }
      start = ++i;
      continue;
    }
    size_t w = 0;
    char32_t r = DecodeUtf8(s.substr(i), w);
    // A rune error of width one marks a byte that does not begin valid UTF-8. It is replaced and
    // only that byte is skipped, so the test's truncated two-byte tail becomes two replacements.
    if (r == kRuneError && w == 1) {
      out.append(s, start, i - start);
      out += "\xef\xbf\xbd";
      start = ++i;
      continue;
    }
    // After an escaped separator, the next run starts past the whole multi-byte sequence, not just
    // its first byte.
    if (r == 0x2028 || r == 0x2029) {
      out.append(s, start, i - start);
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
      start = i + w;
    }
    i += w;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

// Called before every key and value. A value right after Key follows the colon directly, so it
// gets no comma. Otherwise the innermost open container writes a comma before all but its first
// item. At top level, with no container open, nothing is written.
void Writer::Separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  first_.push_back(true);
  return *this;
}
// Closers skip Separate because the container already took its separator at Begin; popping its
// flag returns to the parent's state, so each End must pair with its Begin.
Writer& Writer::EndObject() {
  out_ += '}';
  first_.pop_back();
  return *this;
}
Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
  return *this;
}
Writer& Writer::EndArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}
Writer& Writer::Key(std::string_view key) {
  Separate();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
  return *this;
}
Writer& Writer::String(std::string_view s) {
  Separate();
  AppendQuoted(out_, s);
  return *this;
}
Writer& Writer::Int(int64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Uint(uint64_t v) {
  Separate();
  out_ += std::to_string(v);
  return *this;
}
Writer& Writer::Double(double v) {
  Separate();
  // Shortest form; exponent form only for very large or small magnitudes.
  double a = std::fabs(v);
  char buf[64];
  std::to_chars_result r;
  // For example, 1e-7 takes this branch and to_chars gives "1e-7"; its exponent is three
  // characters from 'e', so a 0 is inserted to give 1e-07. Values such as 1.5 and 0 use fixed
  // form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    auto e = s.find('e');
    // 1e-07 rather than 1e-7
    if (e != std::string::npos && s.size() - e == 3) s.insert(e + 2, "0");
    out_ += s;
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out_.append(buf, r.ptr);
  }
  return *this;
}
Writer& Writer::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
  return *this;
}
Writer& Writer::Null() {
  Separate();
  out_ += "null";
  return *this;
}
// A span with no data pointer writes null; a span with data, even an empty one, writes a base64
// string.
Writer& Writer::Bytes(std::span<const uint8_t> b) {
  if (b.data() == nullptr) return Null();
  return String(Base64Encode(b));
}
Writer& Writer::Time(const util::Time& t) { return String(t.FormatRFC3339Nano()); }
// The text is copied as given, but it still takes a comma like any other value.
Writer& Writer::Raw(std::string_view json) {
  Separate();
  out_ += json;
  return *this;
}

// Recurses through the tree; integers keep their parsed kind and never pass through Double.
Writer& Writer::Value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return Null();
    case boost::json::kind::bool_: return Bool(v.get_bool());
    case boost::json::kind::int64: return Int(v.get_int64());
    case boost::json::kind::uint64: return Uint(v.get_uint64());
    case boost::json::kind::double_: return Double(v.get_double());
    case boost::json::kind::string: return String(v.get_string());
    case boost::json::kind::array:
      BeginArray();
      for (const auto& e : v.get_array()) Value(e);
      return EndArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Sorts pointers so the tree is left untouched. Keys compare as bytes, so keys z, a, m are
      // written as a, m, z.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      BeginObject();
      for (auto* kv : members) {
        Key(kv->key());
        Value(kv->value());
      }
      return EndObject();
    }
  }
  return *this;
}

std::string Marshal(const boost::json::value& v) {
  Writer w;
  w.Value(v);
  return w.Take();
}

// Works on characters alone, tracking only string state and depth. It drops whitespace outside
// strings and adds a newline after openers and commas and before closers.
std::string Indent(std::string_view in, std::string_view indent) {
  std::string out;
  out.reserve(in.size() * 2);
  int depth = 0;
  bool in_string = false;
  auto newline = [&](int d) {
    out += '\n';
    for (int i = 0; i < d; i++) out += indent;
  };
  for (size_t i = 0; i < in.size(); i++) {
    char c = in[i];
    if (in_string) {
      out += c;
      // A backslash is copied together with the character after it, so an escaped quote does not
      // end the string.
      if (c == '\\' && i + 1 < in.size()) out += in[++i];
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[': {
        out += c;
        char close = c == '{' ? '}' : ']';
        if (i + 1 < in.size() && in[i + 1] == close) {
          out += close;
          i++;
        } else {
          newline(++depth);
        }
        break;
      }
      case '}':
      case ']':
        // Depth drops before the newline so that the closer lines up with its opener's line; for
        // example, {"a":1} ends with } at column zero.
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':': out += ": "; break;
      case ' ':
      case '\n':
      case '\t':
      case '\r': break;
      default: out += c;
    }
  }
  return out;
}

Result<boost::json::value> Parse(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return Error::FromCode(ec, ec.message());
  return v;
}

// Each 3 bytes form 24 bits, split into four 6-bit alphabet indexes; the reserve is the exact
// padded length, ceil(n/3)*4.
std::string Base64Encode(std::span<const uint8_t> b) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One leftover byte gives two characters plus ==, and two give three plus =. For example, "fo"
  // is 0x666f00, giving Zm8=.
  if (i + 1 == b.size()) {
    uint32_t v = b[i] << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t v = (b[i] << 16) | (b[i + 1] << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view s) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // The reported offset is the start of the incomplete group, e.g. 0 for "Zm8".
  if (s.size() % 4 != 0) return Errorf("illegal base64 data at input byte %d", static_cast<int>(s.size() / 4 * 4));
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      bool last_group = i + 4 == s.size();
      // A '=' counts as padding only in the final group at position 2 or 3, and at 2 only when
      // position 3 is '=' too. Anywhere else it reaches value() and fails.
      if (c == '=' && last_group && k >= 2 && (k == 3 || s[i + 3] == '=')) {
        v[k] = 0;
        pad++;
        continue;
      }
      v[k] = value(c);
      if (v[k] < 0 || pad > 0) return Errorf("illegal base64 data at input byte %d", static_cast<int>(i + k));
    }
    // Padded places decode as 0, and each pad drops one trailing byte: one pad leaves 2 bytes, two
    // pads leave 1.
    uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(n));
  }
  return out;
}

}  // namespace util::json
