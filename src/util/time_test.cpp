/*
 * Tests util::Time: the zero value and Unix times formatted as RFC 3339, parsing that round-trips
 * its own text and honours offsets, rejection of malformed text, and the local form under a
 * changed TZ.
 */
#include "util/time.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "util/hostenv.h"

namespace util {
namespace {

TEST(Time, ZeroAndRFC3339) {
  EXPECT_TRUE(Time().IsZero());
  EXPECT_EQ(Time().FormatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time::FromUnix(0).FormatRFC3339Nano(), "1970-01-01T00:00:00Z");
  EXPECT_FALSE(Time::FromUnix(0).IsZero());
  // 120000000 ns prints as .12, because trailing zeros of the fraction are dropped.
  EXPECT_EQ(Time::FromUnix(1700000000, 120000000).FormatRFC3339Nano(), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(Time::FromUnix(951782400).FormatRFC3339Nano(), "2000-02-29T00:00:00Z");
}

TEST(Time, ParseRoundTripsAndRejectsJunk) {
  for (const char* s : {"0001-01-01T00:00:00Z", "2023-11-14T22:13:20.12Z", "1969-12-31T23:59:59.999999999Z"}) {
    auto t = Time::ParseRFC3339(s);
    ASSERT_TRUE(t) << s;
    EXPECT_EQ(t->FormatRFC3339Nano(), s);
  }
  auto zoned = Time::ParseRFC3339("2023-11-15T00:13:20+02:00");
  ASSERT_TRUE(zoned);
  // 00:13:20+02:00 is 22:13:20Z on the day before, so it is the same 1700000000 as above.
  EXPECT_EQ(zoned->Unix(), 1700000000);
  for (const char* bad : {"", "2023-11-14", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20", "2023-11-14T22:13:20.Z",
                          "2023-11-14T22:13:20Zjunk"})
    EXPECT_FALSE(Time::ParseRFC3339(bad)) << bad;
}

TEST(Time, LocalFormHasWholeSecondsAndOffset) {
  SetEnv("TZ", "UTC");
  // tzset makes the C library reread TZ after each change.
  tzset();
  EXPECT_EQ(Time::FromUnix(1700000000, 999).FormatRFC3339Local(), "2023-11-14T22:13:20Z");
  SetEnv("TZ", "EST+5");
  tzset();
  // EST+5 is five hours behind UTC, so 22:13:20 becomes 17:13:20 with -05:00.
  EXPECT_EQ(Time::FromUnix(1700000000).FormatRFC3339Local(), "2023-11-14T17:13:20-05:00");
  UnsetEnv("TZ");
  tzset();
}

}  // namespace
}  // namespace util
