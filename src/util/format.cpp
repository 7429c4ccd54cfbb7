/*
 * Implements the engine behind Sprintf and Errorf, plus FormatDuration and Quote. Format walks the
 * format string, copying literal runs and turning each directive into a Spec of flags, width,
 * precision and verb. It then takes the next Arg in order. Render picks the text by the argument's
 * kind and the verb, and Pad applies the width. A verb that does not fit, a missing argument or
 * leftover arguments become visible %!… markers instead of failing. When Format gets a non-null
 * `wrapped`, the first Error passed to %w is stored there.
 */
#include "util/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cxxabi.h>
#include <memory>

#include "util/utf8.h"

namespace util {

namespace {

// Width and precision of -1 mean "not given". The verb defaults to 'v', so a default Spec renders
// an argument's natural form, which the mismatch and EXTRA markers use.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1, precision = -1;
  char verb = 'v';
};

// Demangles through the C++ ABI and frees its buffer with std::free; if demangling fails it falls
// back to the raw name, and it gives "?" for a null type.
std::string TypeName(const std::type_info* t) {
  if (!t) return "?";
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(t->name(), nullptr, nullptr, &status),
                                               std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t->name());
}

// Width counts UTF-8 runes, not bytes, so "é" has length 1. '-' wins over '0', and zero padding
// applies only to numeric text and goes after a leading sign: %05d of -42 is "-" + "00" + "42" =
// "-0042".
void Pad(std::string& out, std::string body, const Spec& sp, bool numeric) {
  const int len = static_cast<int>(Utf8RuneCount(body));
  if (sp.width <= len) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(sp.width - len);
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

// Formats the magnitude, then pads it with zeros up to the precision (%.4d of 7 gives "0007"). The
// sign or the '+'/' ' flag comes first, then the '#' base prefix. The 72-byte buffer holds all 64
// binary digits.
std::string IntText(bool neg, uint64_t mag, int base, bool upper, const Spec& sp) {
  char buf[72];
  auto r = std::to_chars(buf, buf + sizeof buf, mag, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (sp.precision >= 0 && static_cast<int>(digits.size()) < sp.precision)
    digits.insert(0, static_cast<size_t>(sp.precision) - digits.size(), '0');
  std::string prefix = neg ? "-" : (sp.plus ? "+" : (sp.space ? " " : ""));
  if (sp.sharp) {
    if (base == 16) prefix += upper ? "0X" : "0x";
    // '#' adds a leading 0 in octal only when the digits do not already start with one, for
    // example after precision padding or for the value 0.
    if (base == 8 && digits[0] != '0') prefix += "0";
    if (base == 2) prefix += "0b";
  }
  return prefix + digits;
}

// Precision limits the count of bytes shown. With ' ', bytes are separated by spaces and '#' puts
// 0x before every byte; without ' ', '#' puts it once at the start: "% #x" of "\x01\xab" gives
// "0x01 0xab".
std::string HexBytes(std::string_view s, bool upper, const Spec& sp) {
  static constexpr char lower_digits[] = "0123456789abcdef";
  static constexpr char upper_digits[] = "0123456789ABCDEF";
  const char* d = upper ? upper_digits : lower_digits;
  std::string out;
  size_t n = s.size();
  if (sp.precision >= 0 && static_cast<size_t>(sp.precision) < n) n = static_cast<size_t>(sp.precision);
  for (size_t i = 0; i < n; i++) {
    if (sp.space && i > 0) out += ' ';
    if (sp.sharp && (sp.space || i == 0)) out += upper ? "0X" : "0x";
    auto c = static_cast<unsigned char>(s[i]);
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Go's shortest %g/%v form, and %e/%f/%g with a precision.
std::string FloatText(double f, char verb, int prec, const Spec& sp) {
  // The sign comes from signbit, so -0.0 prints "-0". NaN never takes a '-', only "+NaN" under the
  // '+' flag.
  std::string sign = std::signbit(f) ? "-" : (sp.plus ? "+" : "");
  if (std::isnan(f)) return sp.plus ? "+NaN" : "NaN";
  if (std::isinf(f)) return sign + "Inf";
  f = std::fabs(f);
  char buf[512];
  if (verb == 'f') {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed, prec < 0 ? 6 : prec);
    return sign + std::string(buf, r.ptr);
  }
  std::string body;
  if (verb == 'e') {
    auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, prec < 0 ? 6 : prec);
    body.assign(buf, r.ptr);
  } else {
    // %g: the shortest digits (or `prec` significant ones, trailing zeros
    // dropped); the exponent form when the exponent is below -4 or at least
    // the precision, which is 6 for the shortest form.
    std::to_chars_result r = prec < 0 ? std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific)
                                      : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific,
                                                      prec == 0 ? 0 : prec - 1);
    // Worked example: %.3g of 1234.5678 gives "1.23e+03", so mant is "1.23", exp is 3 and digits
    // is "123". With eprec 3 and exp 3 >= 3, the exponent form "1.23e+03" is chosen.
    std::string sci(buf, r.ptr);
    auto epos = sci.find('e');
    std::string mant = sci.substr(0, epos);
    int exp = std::stoi(sci.substr(epos + 1));
    std::string digits;
    for (char c : mant)
      if (c != '.') digits += c;
    if (prec >= 0)  // %g with a precision trims trailing zeros
      while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    int nd = static_cast<int>(digits.size());
    int eprec = prec < 0 ? 6 : (prec == 0 ? 1 : prec);
    if (prec >= 0 && eprec > nd && nd >= exp + 1) eprec = nd;
    // For the shortest form of 100000.0, digits is "1" and exp is 5. Since 5 < 6 and nd <= exp+1,
    // the next-but-one branch appends five zeros to give "100000"; 1e6 has exp 6 and so prints
    // "1e+06".
    if (exp < -4 || exp >= eprec) {
      body = digits.substr(0, 1);
      if (nd > 1) body += "." + digits.substr(1);
      char eb[16];
      std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
      body += eb;
    } else if (exp < 0) {
      // For 0.0001, exp is -4 and the exponent form is not chosen, so this gives "0." + "000" +
      // "1".
      body = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (nd <= exp + 1) {
      body = digits + std::string(static_cast<size_t>(exp + 1 - nd), '0');
    } else {
      body = digits.substr(0, static_cast<size_t>(exp + 1)) + "." + digits.substr(static_cast<size_t>(exp + 1));
    }
    return sign + body;
  }
  // Go writes at least two exponent digits: 1e+06.
  auto epos = body.find('e');
  if (epos != std::string::npos && body.size() - epos == 3) body.insert(epos + 2, "0");
  return sign + body;
}

// Each byte in decimal, separated by spaces: "\x01\xab" gives "[1 171]", and an empty input gives
// "[]".
std::string BytesAsList(std::string_view s) {
  std::string out = "[";
  for (size_t i = 0; i < s.size(); i++) {
    if (i) out += ' ';
    out += std::to_string(static_cast<unsigned char>(s[i]));
  }
  return out + "]";
}

std::string QuoteRune(int64_t r) {
  // Negative values, values past U+10FFFF and surrogates are shown as U+FFFD.
  if (r < 0 || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  std::string enc;
  AppendUtf8(enc, static_cast<char32_t>(r));
  // Quote already escapes the character; only the delimiters are swapped to single quotes. A
  // single quote then needs a backslash, while a double quote no longer does, hence the two
  // special cases: 'y' gives "\"y\"", which becomes "'y'".
  std::string q = Quote(enc);
  if (q == "\"'\"") return "'\\''";
  if (q == "\"\\\"\"") return "'\"'";
  return "'" + q.substr(1, q.size() - 2) + "'";
}

// The text of one argument for one verb, or empty optional-style flag when
// the verb does not fit (then `bad` is set).
std::string Render(const fmtdetail::Arg& a, const Spec& sp, bool& bad, bool& numeric) {
  using K = fmtdetail::Arg::Kind;
  const char v = sp.verb;
  // numeric tells Pad whether the '0' flag applies; character and string results leave it false.
  numeric = false;
  switch (a.kind) {
    case K::Bool:
      if (v == 'v' || v == 't') return a.b ? "true" : "false";
      break;
    case K::Int:
    case K::Uint: {
      bool neg = a.kind == K::Int && a.i < 0;
      // Negating in uint64_t keeps INT64_MIN representable: its magnitude becomes
      // 9223372036854775808.
      uint64_t mag = a.kind == K::Int ? (neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i)) : a.u;
      numeric = true;
      switch (v) {
        case 'v':
        case 'd': return IntText(neg, mag, 10, false, sp);
        case 'x': return IntText(neg, mag, 16, false, sp);
        case 'X': return IntText(neg, mag, 16, true, sp);
        case 'o': return IntText(neg, mag, 8, false, sp);
        case 'b': return IntText(neg, mag, 2, false, sp);
        case 'c': {
          numeric = false;
          std::string s;
          AppendUtf8(s, static_cast<char32_t>(a.kind == K::Int ? a.i : static_cast<int64_t>(a.u)));
          return s;
        }
        case 'q': numeric = false; return QuoteRune(a.kind == K::Int ? a.i : static_cast<int64_t>(a.u));
        default: break;
      }
      break;
    }
    case K::Float:
      numeric = true;
      switch (v) {
        case 'v': return FloatText(a.f, 'g', -1, sp);
        case 'g':
        case 'e':
        case 'f': return FloatText(a.f, v, sp.precision, sp);
        default: break;
      }
      break;
    case K::Duration:
      // Durations arrive as a nanosecond count in a.i, so %d prints that count.
      if (v == 'v' || v == 's') return FormatDuration(std::chrono::nanoseconds(a.i));
      if (v == 'q') return Quote(FormatDuration(std::chrono::nanoseconds(a.i)));
      if (v == 'd') {
        numeric = true;
        bool neg = a.i < 0;
        return IntText(neg, neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), 10, false, sp);
      }
      break;
    case K::String:
    case K::Text:
    case K::Error: {
      std::string s = a.kind == K::String ? std::string(a.s) : a.kind == K::Text ? a.text : a.err->Message();
      switch (v) {
        case 'v':
        case 's':
        case 'w': {
          if (sp.precision >= 0) s = Utf8Prefix(s, static_cast<size_t>(sp.precision));
          return s;
        }
        case 'q': return Quote(s);
        case 'x': return HexBytes(s, false, sp);
        case 'X': return HexBytes(s, true, sp);
        case 'd':
          // For an enum with ToString, a.i holds the enum's underlying value, so %d prints the
          // number rather than the name.
          if (a.kind == K::Text) {
            numeric = true;
            bool neg = a.i < 0;
            return IntText(neg, neg ? 0 - static_cast<uint64_t>(a.i) : static_cast<uint64_t>(a.i), 10, false, sp);
          }
          break;
        default: break;
      }
      break;
    }
    case K::Bytes:
      switch (v) {
        case 'v': return BytesAsList(a.s);
        case 's': return std::string(a.s);
        case 'q': return Quote(a.s);
        case 'x': return HexBytes(a.s, false, sp);
        case 'X': return HexBytes(a.s, true, sp);
        default: break;
      }
      break;
    case K::Pointer:
      if (v == 'p' || v == 'v') {
        char buf[32];
        // Printed as lowercase hex with a 0x prefix; a null pointer gives "0x0".
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a.ptr)));
        return buf;
      }
      break;
  }
  // Reached when no case returned, meaning the verb does not fit this kind; the caller then shows
  // the type and the natural form instead.
  bad = true;
  return {};
}

}  // namespace

namespace fmtdetail {

std::string Format(std::string_view format, std::span<const Arg> args, util::Error* wrapped) {
  std::string out;
  // The 16 bytes per argument are only a starting guess; the string grows as needed.
  out.reserve(format.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size();) {
    char c = format[i];
    if (c != '%') {
      // Copies the whole run up to the next '%' (or the end) in one append.
      size_t j = format.find('%', i);
      if (j == std::string_view::npos) j = format.size();
      out.append(format, i, j - i);
      i = j;
      continue;
    }
    i++;
    // A lone '%' at the end of the format gives %!(NOVERB).
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order and repeat. A '0' right after '%' is taken here as a flag, so
    // "%05d" means zero padding with width 5.
    for (; i < format.size(); i++) {
      char f = format[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '#') sp.sharp = true;
      else if (f == ' ') sp.space = true;
      else if (f == '0') sp.zero = true;
      else break;
    }
    while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
      sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (format[i++] - '0');
    // A '.' with no digits after it means precision 0.
    if (i < format.size() && format[i] == '.') {
      sp.precision = 0;
      i++;
      while (i < format.size() && std::isdigit(static_cast<unsigned char>(format[i])))
        sp.precision = sp.precision * 10 + (format[i++] - '0');
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is one UTF-8 character; ours are all ASCII.
    sp.verb = format[i++];
    // %% consumes no argument.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    // Scanning continues after a missing argument, so "%d" with no arguments gives "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += sp.verb;
      out += "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    if (sp.verb == 'T') {
      Pad(out, TypeName(a.type), sp, false);
      continue;
    }
    // %w needs an Error and an Errorf call. Otherwise, as under Sprintf, the natural form is shown
    // inside "%!w(...)".
    if (sp.verb == 'w') {
      if (a.kind != Arg::Kind::Error || !wrapped) {
        out += "%!w(";
        bool bad = false, numeric = false;
        Spec v = sp;
        v.verb = 'v';
        out += Render(a, v, bad, numeric);
        out += ")";
        continue;
      }
      // Only the first %w error is kept, because later ones find `wrapped` already set. The
      // argument is still printed as its message below.
      if (wrapped->IsNil()) *wrapped = *a.err;
    }
    bool bad = false, numeric = false;
    std::string body = Render(a, sp, bad, numeric);
    // The argument is rendered again with a default Spec just to show its value: Sprintf("%t", 1)
    // gives "%!t(int=1)".
    if (bad) {
      Spec v;
      std::string shown = Render(a, v, bad, numeric);
      out += "%!";
      out += sp.verb;
      out += "(" + TypeName(a.type) + "=" + shown + ")";
      continue;
    }
    Pad(out, std::move(body), sp, numeric);
  }
  // Unused arguments are listed with their types and values: Sprintf("x", 1) gives "x%!(EXTRA
  // int=1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); k++) {
      if (k > next) out += ", ";
      bool bad = false, numeric = false;
      out += TypeName(args[k].type) + "=" + Render(args[k], Spec{}, bad, numeric);
    }
    out += ")";
  }
  return out;
}

}  // namespace fmtdetail

namespace {
// Writes v / 10^prec as a fraction, without trailing zeros (and without the
// point when the fraction is zero); returns v / 10^prec.
uint64_t FracPart(std::string& rev, uint64_t v, int prec) {
  // Digits are appended least significant first, and zeros are skipped until the first nonzero
  // one. For 1500000 with prec 6 this appends "5." and returns 1.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}
void IntPart(std::string& rev, uint64_t v) {
  if (v == 0) {
    rev += '0';
    return;
  }
  while (v > 0) {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}
}  // namespace

// Below one second it picks ns, µs or ms, keeping a fraction. From one second up it writes seconds
// with nine fractional places, then minutes and hours, filling empty lower units with 0, so 120s
// gives "2m0s". Hours have no upper unit. Trace for 3723.5s: the fraction gives ".5" and 3723
// remains; 3723%60 = 3 gives seconds, 62%60 = 2 gives minutes, and the 1 left gives hours, for
// "1h2m3.5s".
std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  bool neg = n < 0;
  // Unsigned negation handles the most negative count without overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // built backwards
  if (u < 1'000'000'000ULL) {
    if (u == 0) return "0s";
    rev += 's';
    int prec;
    if (u < 1000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      rev += "\xb5\xc2";  // "µ" reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FracPart(rev, u, prec);
    IntPart(rev, u);
  } else {
    rev += 's';
    u = FracPart(rev, u, 9);
    IntPart(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      IntPart(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        IntPart(rev, u);
      }
    }
  }
  // The sign goes last because the reversal below puts it first.
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t width = 0;
    char32_t r = DecodeUtf8(s.substr(i), width);
    // Only an invalid byte decodes as kRuneError with width 1; it is written as \x plus its raw
    // value. A real U+FFFD in the input has width 3 and is handled as a normal character.
    if (r == kRuneError && width == 1) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrintRune(r)) {
      out.append(s, i, width);
    } else {
      char buf[16];
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7f) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
          else if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          out += buf;
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

}  // namespace util
