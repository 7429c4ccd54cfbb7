/*
 * Implements opt::Bool's three-state reading, its text form and its JSON codec. Parse maps "true",
 * "false" and "" to the three states. JsonDecode also accepts null and the bare literals.
 */
#include "types/opt/bool.h"

#include "util/format.h"

namespace opt {

std::optional<bool> Bool::Get() const {
  if (state_ == State::Unset) return std::nullopt;
  return state_ == State::True;
}

std::string Bool::String() const {
  switch (state_) {
    case State::True: return "true";
    case State::False: return "false";
    case State::Unset: break;
  }
  // The unset state prints as "", the same text that Parse reads back as unset.
  return "";
}

util::Result<Bool> Bool::Parse(std::string_view text) {
  if (text == "true") return Bool(true);
  if (text == "false") return Bool(false);
  if (text.empty()) return Bool();
  return util::Errorf("invalid opt.Bool value %q", text);
}

void JsonEncode(util::json::Writer& w, const Bool& b) { w.String(b.String()); }

util::Error JsonDecode(const boost::json::value& j, Bool& b) {
  if (j.is_null()) {
    b.Clear();
  } else if (j.is_bool()) {
    b.Set(j.get_bool());
  } else if (j.is_string()) {
    auto r = Bool::Parse(j.get_string());
    // On a parse error `b` is left unchanged, as it is for a value of the wrong JSON type.
    if (!r) return r.error();
    b = *r;
  } else {
    return util::Errorf("invalid opt.Bool value %s", util::json::Marshal(j));
  }
  return {};
}

}  // namespace opt
