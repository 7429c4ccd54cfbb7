// Runs the built brimfolio-net binary and checks what it really does in this
// build: usage errors, help, and an honest failure to bring the node up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "util/json.h"

namespace {

using testsupport::Outcome;

// Runs the binary with `args` and the extra environment `env` ("NAME=value"),
// without an authorisation key from the test's own environment.
Outcome runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  // The caller's entries are appended after these two, so a test that passes
  // BRIMFOLIO_AUTHKEY=env-secret-key lists its key after the bare name that keeps the test's own
  // environment out.
  testsupport::ProcessOptions options;
  options.env = {"BRIMFOLIO_AUTHKEY", "LX_DISABLE_PORTMAPPER=1"};
  options.env.insert(options.env.end(), env.begin(), env.end());
  return testsupport::RunToEnd(BRIMFOLIO_NET, args, options);
}

// std::getline drops the final newline without producing an empty entry: "a\nb\n" gives two lines,
// which the two-event check below relies on.
std::vector<std::string> lines(const std::string& out) {
  std::vector<std::string> result;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Three cases share this prefix. In one of them "--" ends the flags, so the control URL after it
// is not read as a flag and the same error still results.
const char* kRequired = "brimfolio-net: --control-url and --state-dir are required\nUsage of brimfolio-net:\n";

TEST(Binary, UsageErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrPrefix;
  } cases[] = {
      {{}, 2, kRequired},
      {{"--control-url=https://control.test"}, 2, kRequired},
      {{"--state-dir=/tmp/x", "--", "--control-url=https://control.test"}, 2, kRequired},
      {{"--bogus"}, 2, "flag provided but not defined: -bogus\nUsage of brimfolio-net:\n"},
      {{"--verbose=perhaps"}, 2, "invalid boolean value \"perhaps\" for -verbose: parse error\n"},
      {{"--state-dir"}, 2, "flag needs an argument: -state-dir\n"},
  };
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    Outcome o = runBinary(c.args);
    EXPECT_EQ(o.status, c.status) << name;
    // Only a prefix is compared. When stderr is shorter than the expected prefix, substr returns
    // the whole of it, and the mismatch still fails.
    EXPECT_EQ(o.err.substr(0, c.stderrPrefix.size()), c.stderrPrefix) << name << "\n" << o.err;
    EXPECT_EQ(o.out, "") << name;
  }
}

// Help and version succeed with status 0 and write to standard output, unlike the usage errors
// above, which exit with status 2 on stderr.
TEST(Binary, HelpAndVersionOnStandardOutput) {
  for (const auto& [arg, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"--help", "Usage of brimfolio-net:\n"}, {"-h", "Usage of brimfolio-net:\n"},
           {"--version", "brimfolio-net 0.1.0 (commit "}}) {
    Outcome o = runBinary({arg});
    EXPECT_EQ(o.status, 0) << arg;
    EXPECT_EQ(o.out.substr(0, prefix.size()), prefix) << arg << "\n" << o.out;
    EXPECT_EQ(o.err, "") << arg;
  }
}

// The flag name -authkey must appear in the usage text, but neither key may: not the one from the
// environment nor the one given on the command line, whether as "=value" or as a separate
// argument.
TEST(Binary, UsageNeverShowsTheAuthKey) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--authkey=cli-secret-key", "--bogus"}, {"--authkey", "cli-secret-key"}}) {
    Outcome o = runBinary(args, {"BRIMFOLIO_AUTHKEY=env-secret-key"});
    const std::string text = o.out + o.err;
    EXPECT_NE(text.find("-authkey"), std::string::npos);
    EXPECT_EQ(text.find("env-secret-key"), std::string::npos) << text;
    EXPECT_EQ(text.find("cli-secret-key"), std::string::npos) << text;
  }
}

// A node that cannot start (its state directory is a file) says "starting"
// and then fails at the "up" stage with status 1, at once.
TEST(Binary, NodeThatCannotStartFailsAtUp) {
  // A plain file at the state-directory path is what makes the start fail. The pid keeps parallel
  // runs apart.
  const std::string stateFile = "/tmp/brimfolio-frontend-test-" + std::to_string(getpid());
  FILE* f = std::fopen(stateFile.c_str(), "w");
  ASSERT_TRUE(f);
  std::fclose(f);
  Outcome o = runBinary({"--control-url", "https://control.test", "--state-dir", stateFile,
                         "--hostname", "My PC_01.local", "--serve", "8080=127.0.0.1:80"},
                        {"BRIMFOLIO_AUTHKEY=env-secret-key"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "");
  auto outLines = lines(o.out);
  // Exactly two JSON lines are expected: the "starting" event and the "error" event.
  ASSERT_EQ(outLines.size(), 2u) << o.out;
  std::vector<boost::json::object> events;
  for (const auto& line : outLines) {
    auto v = util::json::Parse(line);
    ASSERT_TRUE(v && v->is_object()) << line;
    ASSERT_TRUE(v->as_object().contains("event") && v->as_object().contains("time")) << line;
    events.push_back(v->as_object());
  }
  EXPECT_EQ(events[0].at("event").as_string(), "starting");
  // The hostname is normalised: "My PC_01.local" is lower-cased, and its space, underscore and dot
  // each become a hyphen.
  EXPECT_EQ(events[0].at("hostname").as_string(), "my-pc-01-local");
  EXPECT_EQ(events[0].at("control_url").as_string(), "https://control.test");
  EXPECT_EQ(events[1].at("event").as_string(), "error");
  EXPECT_EQ(events[1].at("stage").as_string(), "up");
  std::string message(events[1].at("message").as_string());
  // rfind with position 0 only matches at the start, so this is a starts-with check.
  EXPECT_EQ(message.rfind("lxnet.Up: lxnet: ", 0), 0u) << message;
  EXPECT_NE(message.find(stateFile), std::string::npos) << message;
  EXPECT_EQ(o.out.find("env-secret-key"), std::string::npos);
  std::remove(stateFile.c_str());
}

// A control server that is down: the user log says so while the node waits,
// and the start fails, after the deadline the test sets, naming the cause.
TEST(Binary, ControlServerDownFailsNamingTheCause) {
  const std::string stateDir = "/tmp/brimfolio-frontend-down-" + std::to_string(getpid());
  // Nothing listens here, so the dial is refused at once, and the cause text below is exact.
  const std::string target = "127.0.0.1:9";  // the discard port: nothing listens on loopback
  const std::string cause = "fetch control key: dial tcp " + target + ": connect: connection refused";
  Outcome o = runBinary({"--control-url", "http://" + target, "--state-dir", stateDir, "--authkey", "k"},
                        {"LX_UP_TIMEOUT=3s", "LX_NO_LOGS_NO_SUPPORT=1"});
  EXPECT_EQ(o.status, 1);
  std::vector<std::string> reasons;
  std::string error;
  for (const auto& line : lines(o.out)) {
    auto v = util::json::Parse(line);
    ASSERT_TRUE(v && v->is_object()) << line;
    const auto& e = v->as_object();
    std::string name(e.at("event").as_string());
    std::string message = e.contains("message") ? std::string(e.at("message").as_string()) : "";
    if (name == "log" && message.find("unreachable") != std::string::npos) reasons.push_back(message);
    if (name == "error") error = message;
  }
  // Exactly one "unreachable" log line is expected, carrying the same cause as the final error.
  EXPECT_EQ(reasons, std::vector<std::string>{"control server unreachable: " + cause}) << o.out;
  EXPECT_EQ(error, "lxnet.Up: context deadline exceeded (last error: " + cause + ")");
  // The node may have created the directory before failing, so it is removed whether or not it
  // exists.
  std::filesystem::remove_all(stateDir);
}

}  // namespace
