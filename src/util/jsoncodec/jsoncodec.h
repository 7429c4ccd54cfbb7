// One JSON codec for every record, driven by its Boost.Describe description.
//
// A record is a struct described with BOOST_DESCRIBE_STRUCT; its keys are the
// member names, written in the order the description lists them. Per-field
// rules are stated once, next to the record, by a constexpr function found by
// argument-dependent lookup:
//
//   constexpr auto JsonOptions(const Node*) {
//     using namespace util::jsoncodec;
//     return Options(Omit::Never, OmitZero("Sharer"), Key("LegacyZEZEString", "ZEZE", Omit::Zero));
//   }
//
// The first argument is the rule for fields not listed. Omit::Empty leaves a
// key out when its value is false, 0, "", an empty list or map or an absent
// optional (a type with IsZero() counts as empty when zero); Omit::Zero when it
// is its type's zero value (all fields zero for a record). Other keys are
// always written, an empty list or map and an absent optional as null; an
// optional holding an empty list or map is written as [] or {}.
//
// Values map to JSON as follows: bool, integers and enums (as their integer),
// floating point, std::string, util::Time (RFC 3339 text), std::vector<uint8_t>
// (base64), other vectors (arrays), maps (objects with sorted keys; integer
// keys in decimal, text types in their text form), std::optional (null when
// absent), RawMessage (inserted as it stands), types with MarshalText() and
// UnmarshalText() (JSON strings), and described records (objects). A type can
// take over its own form with ADL functions
//   void JsonEncode(util::json::Writer&, const T&);
//   util::Error JsonDecode(const boost::json::value&, T&);
//
// Decoding matches keys exactly first and then without regard to ASCII case,
// ignores unknown keys, and leaves a field as it is for a missing key or a
// null (a null clears optionals, lists and maps). A value of the wrong kind or
// that does not parse fails the whole decode with an error that names the
// field, such as "decode MapResponse.Peers[2].Key: want string, got number".
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/core/type_name.hpp>
#include <boost/describe.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include "util/errors.h"
#include "util/json.h"
#include "util/time.h"

namespace util::jsoncodec {

// A JSON value kept as its text; empty means absent (written as null).
struct RawMessage {
  std::string text;
  friend bool operator==(const RawMessage&, const RawMessage&) = default;
};

enum class Omit { Never, Empty, Zero };

struct FieldOptions {
  std::string_view field;
  Omit omit = Omit::Never;
  std::string_view key = {};  // the JSON key when it is not the member's name
};

template <size_t N>
struct RecordOptions {
  Omit omit = Omit::Never;  // for fields not listed
  std::array<FieldOptions, N> fields;
};

template <class... F>
constexpr RecordOptions<sizeof...(F)> Options(Omit rest, F... fields) {
  return {rest, {FieldOptions(fields)...}};
}
constexpr FieldOptions OmitEmpty(std::string_view field) { return {field, Omit::Empty}; }
constexpr FieldOptions OmitZero(std::string_view field) { return {field, Omit::Zero}; }
constexpr FieldOptions Always(std::string_view field) { return {field, Omit::Never}; }
constexpr FieldOptions Key(std::string_view field, std::string_view key, Omit omit = Omit::Never) {
  return {field, omit, key};
}

namespace detail {

template <class T>
concept Described = boost::describe::has_describe_members<T>::value;
template <class T>
using Members = boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;

template <class T>
concept HasOptions = requires { JsonOptions(static_cast<const T*>(nullptr)); };

template <class T>
concept CustomCodec = requires(util::json::Writer& w, const T& c, T& m, const boost::json::value& j) {
  JsonEncode(w, c);
  { JsonDecode(j, m) } -> std::same_as<util::Error>;
};

template <class T>
concept TextType = requires(const T& c, T& m, std::string_view s) {
  { c.MarshalText() } -> std::convertible_to<std::string>;
  { m.UnmarshalText(s) } -> std::same_as<util::Error>;
};

template <class T>
concept HasIsZero = requires(const T& t) {
  { t.IsZero() } -> std::convertible_to<bool>;
};

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
concept MapLike = requires(T& m, typename T::key_type k) {
  typename T::mapped_type;
  m[k];
  m.begin();
  m.clear();
};

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool>;

// The options of one member, checked and resolved at compile time.
template <class T, class D>
constexpr FieldOptions OptionsOf() {
  FieldOptions out{D::name, Omit::Never, D::name};
  if constexpr (HasOptions<T>) {
    constexpr auto opts = JsonOptions(static_cast<const T*>(nullptr));
    out.omit = opts.omit;
    for (const auto& f : opts.fields) {
      if (f.field != D::name) continue;
      out.omit = f.omit;
      if (!f.key.empty()) out.key = f.key;
    }
  }
  return out;
}

// Whether every field named in a record's options is one of its members.
template <class T>
constexpr bool OptionsNameMembers() {
  if constexpr (HasOptions<T>) {
    constexpr auto opts = JsonOptions(static_cast<const T*>(nullptr));
    for (const auto& f : opts.fields) {
      bool found = false;
      boost::mp11::mp_for_each<Members<T>>([&](auto d) { found = found || f.field == decltype(d)::name; });
      if (!found) return false;
    }
  }
  return true;
}

template <class T>
bool IsZero(const T& v);

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return v.text.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || MapLike<T>) {
    return v.empty();
  } else if constexpr (HasIsZero<T>) {
    return v.IsZero();
  } else {
    return false;
  }
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (HasIsZero<T>) {
    return v.IsZero();
  } else if constexpr (Described<T>) {
    bool zero = true;
    boost::mp11::mp_for_each<Members<T>>([&](auto d) { zero = zero && IsZero(v.*decltype(d)::pointer); });
    return zero;
  } else if constexpr (IsOptional<T>::value || IsVector<T>::value || MapLike<T> ||
                       std::is_same_v<T, RawMessage>) {
    return IsEmpty(v);
  } else {
    return v == T{};
  }
}

template <class K>
std::string MapKeyText(const K& k) {
  if constexpr (std::is_same_v<K, std::string>) {
    return k;
  } else if constexpr (Integer<K>) {
    return std::to_string(k);
  } else {
    static_assert(TextType<K>, "map keys must be strings, integers or text types");
    return k.MarshalText();
  }
}

}  // namespace detail

template <class T>
void Encode(util::json::Writer& w, const T& v) {
  using namespace detail;
  if constexpr (CustomCodec<T>) {
    JsonEncode(w, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_enum_v<T>) {
    Encode(w, static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (Integer<T> && std::is_signed_v<T>) {
    w.Int(v);
  } else if constexpr (Integer<T>) {
    w.Uint(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.Double(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, util::Time>) {
    w.String(v.FormatRFC3339Nano());
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    v.text.empty() ? w.Null() : w.Raw(v.text);
  } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
    v.empty() ? w.Null() : w.Bytes(v);
  } else if constexpr (IsVector<T>::value) {
    if (v.empty()) {
      w.Null();
      return;
    }
    w.BeginArray();
    for (const auto& e : v) Encode(w, e);
    w.EndArray();
  } else if constexpr (IsOptional<T>::value) {
    // A present list or map is written as one even when empty: the optional
    // is how a record tells "set to nothing" from "not given".
    using Inner = typename T::value_type;
    if (!v) {
      w.Null();
    } else if constexpr (IsVector<Inner>::value && !std::is_same_v<Inner, std::vector<uint8_t>>) {
      v->empty() ? void(w.BeginArray().EndArray()) : Encode(w, *v);
    } else if constexpr (MapLike<Inner>) {
      v->empty() ? void(w.BeginObject().EndObject()) : Encode(w, *v);
    } else {
      Encode(w, *v);
    }
  } else if constexpr (MapLike<T>) {
    if (v.empty()) {
      w.Null();
      return;
    }
    std::vector<std::pair<std::string, const typename T::mapped_type*>> entries;
    entries.reserve(v.size());
    for (const auto& [k, e] : v) entries.emplace_back(MapKeyText(k), &e);
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    w.BeginObject();
    for (const auto& [k, e] : entries) {
      w.Key(k);
      Encode(w, *e);
    }
    w.EndObject();
  } else if constexpr (TextType<T>) {
    w.String(v.MarshalText());
  } else if constexpr (Described<T>) {
    static_assert(OptionsNameMembers<T>(), "JsonOptions names a field the record does not have");
    w.BeginObject();
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
      using D = decltype(d);
      constexpr FieldOptions opt = OptionsOf<T, D>();
      const auto& m = v.*D::pointer;
      if constexpr (opt.omit == Omit::Empty) {
        if (IsEmpty(m)) return;
      } else if constexpr (opt.omit == Omit::Zero) {
        if (IsZero(m)) return;
      }
      w.Key(opt.key);
      Encode(w, m);
    });
    w.EndObject();
  } else {
    static_assert(sizeof(T) == 0, "jsoncodec: no JSON form for this type");
  }
}

template <class T>
std::string Marshal(const T& v) {
  util::json::Writer w;
  Encode(w, v);
  return w.Take();
}

namespace detail {

// Where and why a decode failed; the path is built while unwinding.
struct Failure {
  std::string path;
  std::string what;
  util::Error cause;
};

std::string_view KindName(const boost::json::value& j);
bool WrongKind(const boost::json::value& j, std::string_view want, Failure& f);
bool Failed(Failure& f, std::string what, util::Error cause = {});
// ASCII lower case, for matching keys without regard to case.
std::string FoldKey(std::string_view key);
std::string ShortTypeName(std::string name);

template <class T>
bool DecodeInto(const boost::json::value& j, T& out, Failure& f);

template <class T>
bool DecodeInteger(const boost::json::value& j, T& out, Failure& f) {
  if (j.is_int64()) {
    int64_t v = j.get_int64();
    if (!std::in_range<T>(v)) return Failed(f, "number " + std::to_string(v) + " out of range");
    out = static_cast<T>(v);
    return true;
  }
  if (j.is_uint64()) {
    uint64_t v = j.get_uint64();
    if (!std::in_range<T>(v)) return Failed(f, "number " + std::to_string(v) + " out of range");
    out = static_cast<T>(v);
    return true;
  }
  return WrongKind(j, "integer", f);
}

template <class K>
bool DecodeMapKey(std::string_view text, K& out, Failure& f) {
  if constexpr (std::is_same_v<K, std::string>) {
    out = std::string(text);
    return true;
  } else if constexpr (Integer<K>) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
      return Failed(f, "map key \"" + std::string(text) + "\" is not an integer");
    }
    return true;
  } else {
    util::Error err = out.UnmarshalText(text);
    if (err) return Failed(f, "map key", err);
    return true;
  }
}

// Decoders of one record's fields, looked up by key.
template <class T>
class FieldTable {
 public:
  using DecodeField = bool (*)(const boost::json::value&, T&, Failure&);

  static const FieldTable& Get() {
    static const FieldTable table;
    return table;
  }

  // The decoder for `key` and the field's key, or null for an unknown key.
  // Keys mostly come in the order the record lists its fields, so the field
  // after the one found last (`*next`) is tried before the tables.
  const std::pair<std::string_view, DecodeField>* Find(std::string_view key, size_t* next) const {
    if (*next < fields_.size() && fields_[*next].first == key) return &fields_[(*next)++];
    if (auto it = exact_.find(key); it != exact_.end()) {
      *next = it->second + 1;
      return &fields_[it->second];
    }
    if (auto it = folded_.find(FoldKey(key)); it != folded_.end()) return &fields_[it->second];
    return nullptr;
  }

 private:
  FieldTable() {
    boost::mp11::mp_for_each<Members<T>>([&](auto d) {
      using D = decltype(d);
      constexpr FieldOptions opt = OptionsOf<T, D>();
      DecodeField decode = [](const boost::json::value& j, T& t, Failure& f) {
        return DecodeInto(j, t.*D::pointer, f);
      };
      exact_.emplace(opt.key, fields_.size());
      folded_.emplace(FoldKey(opt.key), fields_.size());  // the first of equal folds wins
      fields_.emplace_back(opt.key, decode);
    });
  }

  std::vector<std::pair<std::string_view, DecodeField>> fields_;
  std::unordered_map<std::string_view, size_t> exact_;
  std::unordered_map<std::string, size_t> folded_;
};

template <class T>
bool DecodeInto(const boost::json::value& j, T& out, Failure& f) {
  if constexpr (CustomCodec<T>) {
    util::Error err = JsonDecode(j, out);
    if (err) return Failed(f, "", err);
    return true;
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return DecodeInto(j, *out, f);
  } else if constexpr (IsVector<T>::value || MapLike<T> || std::is_same_v<T, RawMessage>) {
    if (j.is_null()) {
      out = T{};
      return true;
    }
    if constexpr (std::is_same_v<T, RawMessage>) {
      out.text = boost::json::serialize(j);
      return true;
    } else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) {
      if (!j.is_string()) return WrongKind(j, "base64 string", f);
      auto bytes = util::json::Base64Decode(j.get_string());
      if (!bytes) return Failed(f, "", bytes.error());
      out = std::move(*bytes);
      return true;
    } else if constexpr (IsVector<T>::value) {
      if (!j.is_array()) return WrongKind(j, "array", f);
      const auto& a = j.get_array();
      out.clear();
      out.resize(a.size());
      for (size_t i = 0; i < a.size(); i++) {
        if (!DecodeInto(a[i], out[i], f)) {
          f.path.insert(0, "[" + std::to_string(i) + "]");
          return false;
        }
      }
      return true;
    } else {
      if (!j.is_object()) return WrongKind(j, "object", f);
      for (const auto& kv : j.get_object()) {
        typename T::key_type k{};
        if (!DecodeMapKey(kv.key(), k, f) || !DecodeInto(kv.value(), out[k], f)) {
          f.path.insert(0, "[\"" + std::string(kv.key()) + "\"]");
          return false;
        }
      }
      return true;
    }
  } else if (j.is_null()) {
    return true;  // a null leaves every other kind of value as it is
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_bool()) return WrongKind(j, "boolean", f);
    out = j.get_bool();
    return true;
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> v{};
    if (!DecodeInteger(j, v, f)) return false;
    out = static_cast<T>(v);
    return true;
  } else if constexpr (Integer<T>) {
    return DecodeInteger(j, out, f);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return WrongKind(j, "number", f);
    out = static_cast<T>(j.to_number<double>());
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return WrongKind(j, "string", f);
    out = std::string(j.get_string());
    return true;
  } else if constexpr (std::is_same_v<T, util::Time>) {
    if (!j.is_string()) return WrongKind(j, "string", f);
    auto t = util::Time::ParseRFC3339(j.get_string());
    if (!t) return Failed(f, "", t.error());
    out = *t;
    return true;
  } else if constexpr (TextType<T>) {
    if (!j.is_string()) return WrongKind(j, "string", f);
    util::Error err = out.UnmarshalText(j.get_string());
    if (err) return Failed(f, "", err);
    return true;
  } else if constexpr (Described<T>) {
    if (!j.is_object()) return WrongKind(j, "object", f);
    const auto& table = FieldTable<T>::Get();
    size_t next = 0;
    for (const auto& kv : j.get_object()) {
      const auto* field = table.Find(kv.key(), &next);
      if (!field) continue;
      if (!field->second(kv.value(), out, f)) {
        f.path.insert(0, "." + std::string(field->first));
        return false;
      }
    }
    return true;
  } else {
    static_assert(sizeof(T) == 0, "jsoncodec: no JSON form for this type");
  }
}

util::Error MakeError(const std::string& type_name, const Failure& f);

}  // namespace detail

// Decodes `j` into `out`, which keeps what the JSON does not set.
template <class T>
util::Error DecodeInto(const boost::json::value& j, T& out) {
  detail::Failure f;
  if (detail::DecodeInto(j, out, f)) return {};
  return detail::MakeError(detail::ShortTypeName(boost::core::type_name<T>()), f);
}

template <class T>
util::Result<T> Decode(const boost::json::value& j) {
  T out{};
  if (util::Error err = DecodeInto(j, out)) return err;
  return out;
}

namespace detail {
// Parses `text` into a tree whose parts are taken from `arena`.
boost::json::value ParseWith(std::string_view text, boost::json::monotonic_resource& arena, util::Error& err);
}  // namespace detail

// Parses and decodes one JSON text. The parsed tree lives in one arena,
// freed at once: a large map is millions of small parts.
template <class T>
util::Result<T> Unmarshal(std::string_view text) {
  boost::json::monotonic_resource arena;
  util::Error err;
  const boost::json::value j = detail::ParseWith(text, arena, err);
  if (err) return err;
  return Decode<T>(j);
}

}  // namespace util::jsoncodec
