// Keys in JSON are strings holding their text form. WriteJSON/FromJSON keep
// the exact parse errors; the Boost.JSON conversions let records made with
// value_from/try_value_to hold key members directly.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>
#include <boost/json/value_to.hpp>

#include "util/errors.h"
#include "util/json.h"

namespace key {

template <class K>
concept TextKey = requires(const K& k, K& m, std::string_view s) {
  { k.MarshalText() } -> std::convertible_to<std::string>;
  { m.UnmarshalText(s) } -> std::same_as<util::Error>;
};

template <TextKey K>
void WriteJSON(util::json::Writer& w, const K& k) {
  w.String(k.MarshalText());
}

template <TextKey K>
util::Result<K> FromJSON(const boost::json::value& v) {
  if (!v.is_string()) return util::Error::New("key in JSON must be a string");
  K k;
  const auto& s = v.get_string();
  if (util::Error err = k.UnmarshalText(std::string_view(s.data(), s.size()))) return err;
  return k;
}

template <TextKey K>
void tag_invoke(boost::json::value_from_tag, boost::json::value& v, const K& k) {
  v = k.MarshalText();
}

template <TextKey K>
boost::json::result<K> tag_invoke(boost::json::try_value_to_tag<K>, const boost::json::value& v) {
  if (!v.is_string()) return boost::json::make_error_code(boost::json::error::not_string);
  K k;
  const auto& s = v.get_string();
  if (k.UnmarshalText(std::string_view(s.data(), s.size())))
    return std::make_error_code(std::errc::invalid_argument);
  return k;
}

}  // namespace key
