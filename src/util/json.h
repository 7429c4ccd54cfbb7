// The node's own JSON: object members in the order written (callers write
// maps sorted), strings escaped like the system's other JSON ("<", ">", "&",
// U+2028 and U+2029 as \u escapes, invalid UTF-8 as U+FFFD), byte strings in
// base64 and times in RFC 3339. Reading goes through Boost.JSON.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "util/errors.h"
#include "util/time.h"

namespace util::json {

// Builds one JSON text; separators are inserted as values are added.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  Writer& Bytes(std::span<const uint8_t> b);  // base64, standard alphabet, padded
  Writer& Time(const util::Time& t);           // RFC 3339 with nanoseconds
  // An already encoded JSON text, inserted as one value.
  Writer& Raw(std::string_view json);
  // A dynamic value; object members are written in ascending key order.
  Writer& Value(const boost::json::value& v);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
};

// Appends `s` as a quoted JSON string with the escapes above.
void AppendQuoted(std::string& out, std::string_view s);
// Encodes a dynamic value with sorted object keys.
std::string Marshal(const boost::json::value& v);
// Re-indents compact JSON text: one member per line, `indent` per level,
// empty objects and arrays kept as {} and [].
std::string Indent(std::string_view compact, std::string_view indent);
// Parses JSON text; the error reads like the parser's own message.
Result<boost::json::value> Parse(std::string_view text);

std::string Base64Encode(std::span<const uint8_t> b);
Result<std::vector<uint8_t>> Base64Decode(std::string_view s);

}  // namespace util::json
