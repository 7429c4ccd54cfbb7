/*
 * Holds the non-template helpers of the record decoder. They name JSON kinds for messages, record
 * a failure, fold keys for case-insensitive lookup, trim a type name, parse into an arena, and
 * build the final error from a failure's type, path, message and cause.
 */
#include "util/jsoncodec/jsoncodec.h"

#include <boost/json/parse.hpp>

#include "util/format.h"

namespace util::jsoncodec::detail {

std::string_view KindName(const boost::json::value& j) {
  switch (j.kind()) {
    case boost::json::kind::null: return "null";
    case boost::json::kind::bool_: return "boolean";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return "number";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "array";
    case boost::json::kind::object: return "object";
  }
  return "value";
}

bool WrongKind(const boost::json::value& j, std::string_view want, Failure& f) {
  // A double given for an integer field shows its value, e.g. "want integer, got 1.5", rather than
  // just the kind.
  if (want == "integer" && j.is_double()) {
    return Failed(f, util::Sprintf("want integer, got %s", boost::json::serialize(j)));
  }
  return Failed(f, util::Sprintf("want %s, got %s", want, KindName(j)));
}

// Returns false so that decoders can return its result directly.
bool Failed(Failure& f, std::string what, util::Error cause) {
  f.what = std::move(what);
  f.cause = std::move(cause);
  return false;
}

std::string FoldKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Keeps the text after the last :: that comes before any template arguments: a::b::Rec gives Rec,
// and ns::Box<a::B> gives Box<a::B>.
std::string ShortTypeName(std::string name) {
  size_t end = std::min(name.find('<'), name.size());
  size_t colon = name.rfind("::", end);
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

boost::json::value ParseWith(std::string_view text, boost::json::monotonic_resource& arena, util::Error& err) {
  boost::system::error_code ec;
  boost::json::value out = boost::json::parse(text, ec, &arena);
  // The parsed value is returned even when parsing fails, so callers must check err first.
  if (ec) err = util::Error::FromCode(ec, ec.message());
  return out;
}

util::Error MakeError(const std::string& type_name, const Failure& f) {
  std::string where = type_name + f.path;
  // Without a cause, the message stands alone; with a cause and no message, the cause is wrapped;
  // otherwise both appear.
  if (!f.cause) return util::Errorf("decode %s: %s", where, f.what);
  if (f.what.empty()) return util::Errorf("decode %s: %w", where, f.cause);
  return util::Errorf("decode %s: %s: %w", where, f.what, f.cause);
}

}  // namespace util::jsoncodec::detail
