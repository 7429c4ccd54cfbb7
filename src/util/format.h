// Printf-style formatting with the verbs the system's message texts use:
//   %v %s  natural text form (durations as 1.5s/300ms/2m0s, errors as their
//          message, types with String() or an ADL ToString() through those)
//   %q     a double-quoted string with escapes (or a quoted character)
//   %d %x %X %o %b %c %t %f %g %e %p %T, and %w (an error, recorded as the
//          wrapped cause by Errorf), with flags "-+# 0", width and precision.
// A verb that does not fit its argument renders as %!verb(value), a missing
// argument as %!verb(MISSING), as readers of such logs expect.
#pragma once

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "util/errors.h"

namespace util {

namespace fmtdetail {

struct Arg {
  enum class Kind { Bool, Int, Uint, Float, String, Bytes, Duration, Error, Text, Pointer };
  Kind kind;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string_view s;         // String and Bytes
  const util::Error* err = nullptr;
  std::string text;           // Text: a pre-rendered String()/ToString() form
  const void* ptr = nullptr;  // Pointer
  const std::type_info* type = nullptr;
};

template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToString = requires(const T& t) {
  { ToString(t) } -> std::convertible_to<std::string>;
};
template <class T>
concept ByteRange = requires(const T& t) {
  { std::span<const uint8_t>(t) };
};

template <class T>
Arg MakeArg(const T& v) {
  Arg a{};
  a.type = &typeid(T);
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, util::Error>) {
    a.kind = Arg::Kind::Error;
    a.err = &v;
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::Bool;
    a.b = v;
  } else if constexpr (std::is_enum_v<D> && HasToString<D>) {
    a.kind = Arg::Kind::Text;
    a.text = ToString(v);
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::Int;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::Uint;
    a.u = v;
  } else if constexpr (std::is_enum_v<D>) {
    a.kind = Arg::Kind::Int;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::Float;
    a.f = v;
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    a.kind = Arg::Kind::String;
    a.s = std::string_view(v);
  } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
    a.kind = Arg::Kind::Duration;
    a.i = std::chrono::duration_cast<std::chrono::nanoseconds>(v).count();
  } else if constexpr (HasString<D>) {
    a.kind = Arg::Kind::Text;
    a.text = v.String();
  } else if constexpr (HasToString<D>) {
    a.kind = Arg::Kind::Text;
    a.text = ToString(v);
  } else if constexpr (ByteRange<D>) {
    std::span<const uint8_t> sp(v);
    a.kind = Arg::Kind::Bytes;
    a.s = std::string_view(reinterpret_cast<const char*>(sp.data()), sp.size());
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = Arg::Kind::Pointer;
    a.ptr = static_cast<const void*>(v);
  } else {
    static_assert(sizeof(D) == 0, "util::Sprintf: no text form for this type");
  }
  return a;
}

std::string Format(std::string_view format, std::span<const Arg> args, util::Error* wrapped);

}  // namespace fmtdetail

// Formats like printf with the verbs above.
template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  const std::array<fmtdetail::Arg, sizeof...(A)> list{fmtdetail::MakeArg(args)...};
  return fmtdetail::Format(format, list, nullptr);
}

// Formats an error; an argument of %w becomes the wrapped cause.
template <class... A>
util::Error Errorf(std::string_view format, const A&... args) {
  const std::array<fmtdetail::Arg, sizeof...(A)> list{fmtdetail::MakeArg(args)...};
  util::Error cause;
  std::string text = fmtdetail::Format(format, list, &cause);
  return util::Error::Wrap(std::move(text), std::move(cause));
}

// The text form of a duration: "1.5s", "300ms", "2m0s", "1h0m0s", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);
// A double-quoted string with escapes; printable Unicode stays as it is.
std::string Quote(std::string_view s);

}  // namespace util
