/*
 * Tests the formatter's visible output: duration text, each verb with its flags, the markers for
 * mismatched, missing and extra arguments, and how Errorf records a %w cause. The expected strings
 * are literal, so they pin down spacing, padding and exponent rules.
 */
#include "util/format.h"

#include <chrono>

#include <gtest/gtest.h>

namespace util {
namespace {

using namespace std::chrono_literals;

// Has only a String() method, so it takes the Text path of MakeArg.
struct Named {
  std::string String() const { return "named"; }
};

TEST(FormatDuration, MatchesTheTextFormUsersKnow) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},          {1ns, "1ns"},          {1500ns, "1.5µs"},    {300ms, "300ms"},
      {1500ms, "1.5s"},     {120s, "2m0s"},        {3600s, "1h0m0s"},    {3723500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},   {90s, "1m30s"},        {1001ms, "1.001s"},   {1ms, "1ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(Sprintf, Verbs) {
  EXPECT_EQ(Sprintf("%s=%d", "a", 5), "a=5");
  EXPECT_EQ(Sprintf("%q", "a\"b\n\x01é"), "\"a\\\"b\\n\\x01é\"");
  EXPECT_EQ(Sprintf("%q", std::string("\xff")), "\"\\xff\"");
  EXPECT_EQ(Sprintf("%v after %v", 1500ms, std::chrono::seconds(120)), "1.5s after 2m0s");
  EXPECT_EQ(Sprintf("%x %X %#x", 255, 255u, 16), "ff FF 0x10");
  EXPECT_EQ(Sprintf("%x", std::string("\x01\xab")), "01ab");
  EXPECT_EQ(Sprintf("%05d|%-4d|%4s|%+d", 42, 7, "ab", 3), "00042|7   |  ab|+3");
  EXPECT_EQ(Sprintf("%v %t", true, false), "true false");
  EXPECT_EQ(Sprintf("%v", Named{}), "named");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  // Shortest %v floats switch to exponent form from 1e6 up and below 1e-4.
  EXPECT_EQ(Sprintf("%v %v %v", 0.5, 1e6, 100000.0), "0.5 1e+06 100000");
  EXPECT_EQ(Sprintf("%v %v %v", 1234567.0, 0.0001, 0.00001), "1.234567e+06 0.0001 1e-05");
  EXPECT_EQ(Sprintf("%.3g", 1234.5678), "1.23e+03");
  EXPECT_EQ(Sprintf("%.2f", 3.14159), "3.14");
  EXPECT_EQ(Sprintf("%c%q", 'x', 'y'), "x'y'");
}

TEST(Sprintf, MismatchesAreVisibleNotFatal) {
  EXPECT_EQ(Sprintf("%d"), "%!d(MISSING)");
  EXPECT_EQ(Sprintf("%t", 1), "%!t(int=1)");
  // An extra argument is appended after the text rather than dropped.
  EXPECT_EQ(Sprintf("x", 1), "x%!(EXTRA int=1)");
}

TEST(Errorf, WrapsTheCauseOfW) {
  Error cause = Error::New("connection refused");
  Error e = Errorf("register request: %w", cause);
  EXPECT_EQ(e.Message(), "register request: connection refused");
  EXPECT_TRUE(e.Is(cause));
  // Only %w wraps: the same cause passed with %v leaves the error unrelated to it.
  EXPECT_EQ(e.Unwrap(), cause);
  Error plain = Errorf("no cause %v", cause);
  EXPECT_EQ(plain.Message(), "no cause connection refused");
  EXPECT_FALSE(plain.Is(cause));
  // A default Error prints "<nil>".
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
}

}  // namespace
}  // namespace util
