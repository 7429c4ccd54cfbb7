/*
 * Decodes and encodes UTF-8 one character at a time, and builds counting, prefixing, repairing,
 * lower-casing and case-insensitive comparison on that decoder. Each loop advances by the width
 * DecodeUtf8 reports. That width is at least 1 for non-empty input, so malformed bytes never stall
 * a loop. Case mapping binary-searches tables from the included file, which must be sorted.
 */
#include "util/utf8.h"

#include <algorithm>
#include <cstdint>

namespace util {

namespace {
struct CaseMapping {
  char32_t from, to;
};
struct RuneRange {
  char32_t lo, hi;
};
#include "util/unicode_tables.inc"

template <size_t N>
char32_t MapRune(const CaseMapping (&table)[N], char32_t r) {
  // Finds the first entry whose from is not below r; a rune without an entry maps to itself.
  auto it = std::lower_bound(std::begin(table), std::end(table), r,
                             [](const CaseMapping& m, char32_t v) { return m.from < v; });
  return it != std::end(table) && it->from == r ? it->to : r;
}

// Two characters fold together when their lower case of the upper case agree
// (K, k and the Kelvin sign; s, S and the long s; the three sigmas).
char32_t FoldKey(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  return SimpleToLower(SimpleToUpper(r));
}
}  // namespace

char32_t DecodeUtf8(std::string_view s, size_t& width) {
  if (s.empty()) {
    width = 0;
    return kRuneError;
  }
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  width = 1;
  if (c0 < 0x80) return c0;
  size_t n;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and lead bytes above 0xF4 would exceed
  // 0x10FFFF, so all of them are rejected.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2, r = c0 & 0x1F, min = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3, r = c0 & 0x0F, min = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4, r = c0 & 0x07, min = 0x10000;
  } else {
    return kRuneError;
  }
  if (s.size() < n) return kRuneError;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return kRuneError;
    r = (r << 6) | (b(i) & 0x3F);
  }
  // ED A0 80, for example, decodes to 0xD800, a surrogate; E0 80 80 gives 0, which is below its
  // minimum 0x800 and so is an overlong form.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return kRuneError;
  // Failures keep the width of 1 set above.
  width = n;
  return r;
}

void AppendUtf8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // For example, é (0xE9) becomes C3 A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t Utf8RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0, w = 0; i < s.size(); i += w, n++) DecodeUtf8(s.substr(i), w);
  return n;
}

std::string Utf8Prefix(std::string_view s, size_t n) {
  size_t i = 0, w = 0;
  for (size_t k = 0; k < n && i < s.size(); k++, i += w) DecodeUtf8(s.substr(i), w);
  return std::string(s.substr(0, i));
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = DecodeUtf8(s.substr(i), w);
    // The width test tells an invalid byte apart from a real U+FFFD in the input, which is copied
    // as its three bytes.
    if (r == kRuneError && w == 1) AppendUtf8(out, kRuneError);
    else out.append(s, i, w);
  }
  return out;
}

bool IsPrintRune(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // The range just before the first one starting above r is the only one that can hold r;
  // kPrintable must be sorted and non-overlapping.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& g) { return v < g.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

char32_t SimpleToLower(char32_t r) { return MapRune(kSimpleLower, r); }
char32_t SimpleToUpper(char32_t r) { return MapRune(kSimpleUpper, r); }

std::string ToLowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0, w = 0; i < s.size(); i += w) {
    char32_t r = DecodeUtf8(s.substr(i), w);
    if (r == kRuneError && w == 1) out += s[i];  // keep invalid bytes as they are
    else AppendUtf8(out, SimpleToLower(r));
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    size_t wa = 0, wb = 0;
    char32_t ra = DecodeUtf8(a.substr(i), wa);
    char32_t rb = DecodeUtf8(b.substr(j), wb);
    // Widths may differ (the three-byte Kelvin sign against the one-byte k), so the two positions
    // advance separately.
    if (ra != rb && FoldKey(ra) != FoldKey(rb)) return false;
    i += wa;
    j += wb;
  }
  // Both texts must run out together, so "db" against "db2" is false.
  return i == a.size() && j == b.size();
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t w = 0;
    const char32_t r = DecodeUtf8(s.substr(i), w);
    AppendUtf8(out, FoldKey(r));
    i += w;
  }
  return out;
}

}  // namespace util
