// The child-process helper the multi-process tests stand on: what a child
// wrote, its status, its environment and limits, and waits on its events.
#include "support/process.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// Each case runs "sh -c" through RunToEnd. Together they check that output without a final newline
// is kept as written, that stderr comes from its file, that a bare name unsets a variable while
// NAME=value adds one, the descriptor limit, and that death by SIGKILL gives a nullopt status.
TEST(Process, RunsToTheEndWithItsOutputStatusAndEnvironment) {
  setenv("SUPPORT_TEST_KEPT", "kept", 1);
  setenv("SUPPORT_TEST_DROPPED", "dropped", 1);
  struct Case {
    std::string script;
    ProcessOptions options;
    std::optional<int> status;
    std::string out, err;
  } cases[] = {
      {"printf 'a\\nb'; echo oops >&2; exit 3", {}, 3, "a\nb", "oops\n"},
      {"printf 'line\\n'", {}, 0, "line\n", ""},
      {"echo \"$SUPPORT_TEST_KEPT ${SUPPORT_TEST_DROPPED-unset} $SUPPORT_TEST_ADDED\"",
       {.env = {"SUPPORT_TEST_DROPPED", "SUPPORT_TEST_ADDED=added"}}, 0, "kept unset added\n", ""},
      {"ulimit -n", {.maxFiles = 17}, 0, "17\n", ""},
      {"kill -9 $$", {}, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    Outcome o = RunToEnd("sh", {"-c", c.script}, c.options);
    EXPECT_EQ(o.status, c.status) << c.script;
    EXPECT_EQ(o.out, c.out) << c.script;
    EXPECT_EQ(o.err, c.err) << c.script;
  }
  unsetenv("SUPPORT_TEST_KEPT");
  unsetenv("SUPPORT_TEST_DROPPED");
  // A program that cannot be found starts no child, so there is no status.
  EXPECT_EQ(RunToEnd("no-such-program-anywhere", {}).status, std::nullopt);
}

TEST(Process, WaitsOnEventLinesAndEndsWaitsWhenTheChildIsGone) {
  const std::string errPath = ::testing::TempDir() + "/process-test-" + std::to_string(getpid()) + ".stderr";
  Process p("child", "sh",
            {"-c", R"(echo '{"event":"one","time":"t"}'; echo 'not json'; echo '{"event":"two"}'; exec sleep 600)"}, errPath);
  ASSERT_TRUE(p.started());
  size_t at = 0;
  // The match is expected at index 1, and both later lines are expected among the malformed ones
  // even though "two" still matches.
  auto two = p.WaitEvent("two", 10s, 0, &at);
  ASSERT_TRUE(two);
  EXPECT_EQ(at, 1u);
  EXPECT_EQ(Str(*two, "event"), "two");
  EXPECT_EQ(p.MalformedLines(), (std::vector<std::string>{"not json", R"({"event":"two"})"}));
  // Passing `at` as `from` must hide the earlier "one".
  EXPECT_FALSE(p.WaitEvent("one", 0ms, at)) << "an event before `from` was matched";

  // Once the child is gone, a wait for what never comes ends at once.
  p.Signal(SIGKILL);
  // The child's death ends its output, so the 60 s wait must finish well under 30 s.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.WaitEvent("three", 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // A child killed by SIGKILL has no exit status, so Wait gives nullopt.
  EXPECT_EQ(p.Wait(10s), std::nullopt);
  EXPECT_FALSE(p.Running());
  std::remove(errPath.c_str());
}

}  // namespace
}  // namespace testsupport
