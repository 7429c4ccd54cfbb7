// UTF-8 decoding and encoding, and the few Unicode properties the system's
// texts need: printable characters and simple case mappings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace util {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the first character of `s`; an invalid or truncated sequence gives
// kRuneError with width 1 (width 0 only for an empty input).
char32_t DecodeUtf8(std::string_view s, size_t& width);
// Appends the UTF-8 form of `r` (kRuneError for surrogates and values > 0x10FFFF).
void AppendUtf8(std::string& out, char32_t r);
size_t Utf8RuneCount(std::string_view s);
// The first `n` characters of `s`.
std::string Utf8Prefix(std::string_view s, size_t n);
// `s` with every invalid byte replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space.
bool IsPrintRune(char32_t r);
char32_t SimpleToLower(char32_t r);
char32_t SimpleToUpper(char32_t r);
// Lower-cases every character with the simple case mapping.
std::string ToLowerSimple(std::string_view s);
// Whether two texts are equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);
// The text with every character replaced by its case-folding key: two texts
// are EqualFold exactly when their FoldCase agree, so it serves as a map key.
std::string FoldCase(std::string_view s);

}  // namespace util
