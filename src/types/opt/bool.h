// A boolean that may also be unknown. In JSON it is the string "true",
// "false" or "" (unknown); reading also takes the bare literals true, false
// and null, which some writers use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "util/errors.h"
#include "util/json.h"

namespace opt {

class Bool {
 public:
  Bool() = default;
  explicit Bool(bool v) : state_(v ? State::True : State::False) {}

  void Set(bool v) { *this = Bool(v); }
  void Clear() { state_ = State::Unset; }
  // The value, or nothing when unknown.
  std::optional<bool> Get() const;
  // Whether the value is known and equal to `v`.
  bool EqualBool(bool v) const { return Get() == v; }
  bool IsZero() const { return state_ == State::Unset; }

  // "true", "false" or "".
  std::string String() const;
  static util::Result<Bool> Parse(std::string_view text);

  friend bool operator==(const Bool&, const Bool&) = default;

 private:
  enum class State : uint8_t { Unset, False, True };
  State state_ = State::Unset;
};

void JsonEncode(util::json::Writer& w, const Bool& b);
util::Error JsonDecode(const boost::json::value& j, Bool& b);

}  // namespace opt
