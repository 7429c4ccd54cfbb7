#include "util/utf8.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Utf8, DecodeRejectsOverlongSurrogatesAndTruncation) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  } cases[] = {
      {"a", 'a', 1},           {"é", 0xE9, 2},           {"€", 0x20AC, 3},       {"😀", 0x1F600, 4},
      {"\xc0\xaf", kRuneError, 1}, {"\xed\xa0\x80", kRuneError, 1}, {"\xe2\x82", kRuneError, 1},
      {"\xf4\x90\x80\x80", kRuneError, 1}, {"\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    size_t w = 0;
    EXPECT_EQ(DecodeUtf8(c.in, w), c.rune) << c.in;
    EXPECT_EQ(w, c.width) << c.in;
  }
  EXPECT_EQ(ToValidUtf8("a\xffz"), "a\xef\xbf\xbdz");
  EXPECT_EQ(Utf8Prefix("héllo", 2), "hé");
}

TEST(Utf8, SimpleCaseMappingAndFolding) {
  EXPECT_EQ(ToLowerSimple("My PC \xe2\x84\xaa\xc4\xb0\xc3\x89"), "my pc ki\xc3\xa9");  // Kelvin sign, dotted I, É
  // FoldCase is a key for EqualFold: equal keys exactly for equal folds.
  const struct {
    std::string_view a, b;
    bool equal;
  } folds[] = {
      {"DB", "db", true},
      {"\xe2\x84\xaa", "k", true},     // Kelvin sign folds with k
      {"\xcf\x82", "\xce\xa3", true},  // final sigma with capital sigma
      {"\xc5\xbf", "S", true},          // long s with S
      {"db", "db2", false},
      {"a", "b", false},
  };
  for (const auto& f : folds) {
    EXPECT_EQ(EqualFold(f.a, f.b), f.equal) << f.a << " " << f.b;
    EXPECT_EQ(FoldCase(f.a) == FoldCase(f.b), f.equal) << f.a << " " << f.b;
  }
  EXPECT_TRUE(IsPrintRune('a'));
  EXPECT_FALSE(IsPrintRune(0x2028));
  EXPECT_FALSE(IsPrintRune(0x7f));
  EXPECT_TRUE(IsPrintRune(0x1F600));
}

}  // namespace
}  // namespace util
