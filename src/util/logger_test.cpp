/*
 * Checks three things with an injected clock: a rate-limited, prefixed Logf counts lines per
 * format, it reports what it dropped, and the Logf it was copied from stays unlimited.
 */
#include "util/logger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(Logf, RateLimitedCountsFormatsAndSaysWhatItDropped) {
  std::vector<std::string> lines;
  Logf::Clock::time_point now{};
  Logf base([&](std::string_view line) { lines.emplace_back(line); });
  Logf logf = base.RateLimited(std::chrono::seconds(5), 2, [&] { return now; }).WithPrefix("wg: ");

  for (int i = 0; i < 10; i++) logf("bad packet %d", i);
  logf("other %d", 1);  // another format has its own limit
  EXPECT_EQ(lines, (std::vector<std::string>{"wg: bad packet 0", "wg: bad packet 1",
                                             "wg: [RATELIMIT] format(\"bad packet %d\")", "wg: other 1"}));

  lines.clear();
  now += std::chrono::seconds(5);  // one more line's worth
  logf("bad packet %d", 10);
  logf("bad packet %d", 11);
  EXPECT_EQ(lines, (std::vector<std::string>{"wg: [RATELIMIT] format(\"bad packet %d\") (8 dropped)",
                                             "wg: bad packet 10", "wg: [RATELIMIT] format(\"bad packet %d\")"}));

  lines.clear();
  base("unlimited %d", 1);  // the original stays unlimited
  base("unlimited %d", 2);
  base("unlimited %d", 3);
  EXPECT_EQ(lines.size(), 3u);
}

}  // namespace
}  // namespace util
