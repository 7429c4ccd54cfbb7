/*
 * Tests the option parser with table cases that cover both dash forms, values after "=" or in the
 * next argument, switches, where parsing stops, help, and each error message. It then checks that
 * an auth key from the environment is a default that --authkey overrides and that usage never
 * prints, that repeatable values join with commas, and the hostname sanitising rules.
 */
#include "net-helper/options.h"

#include <gtest/gtest.h>

#include "net-helper/hostname.h"

namespace nethelper {
namespace {

// Each case gives the arguments, the expected status and message, and the fields that a successful
// parse should set.
TEST(Options, ParsingRules) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    std::string message;  // parser error
    std::string controlURL, stateDir;
    bool verbose;
    std::vector<std::string> serve;
  } cases[] = {
      {{"--control-url=http://c", "-state-dir", "/s"}, ParseStatus::Ok, "", "http://c", "/s", false, {}},
      {{"-control-url", "=x", "--state-dir=a=b"}, ParseStatus::Ok, "", "=x", "a=b", false, {}},
      {{"--verbose", "--serve", "1=a:1", "-serve=2=b:2"}, ParseStatus::Ok, "", "", "", true, {"1=a:1", "2=b:2"}},
      // A switch takes no separate value: "false" ends the options.
      {{"--verbose", "false", "--control-url=x"}, ParseStatus::Ok, "", "", "", true, {}},
      {{"--verbose=true", "--verbose=0"}, ParseStatus::Ok, "", "", "", false, {}},
      {{"--control-url=a", "--", "--state-dir=b"}, ParseStatus::Ok, "", "a", "", false, {}},
      {{"--control-url=a", "extra", "--state-dir=b"}, ParseStatus::Ok, "", "a", "", false, {}},
      {{"-", "--state-dir=b"}, ParseStatus::Ok, "", "", "", false, {}},
      {{"--control-url=a", "--control-url=b"}, ParseStatus::Ok, "", "b", "", false, {}},
      {{"-h"}, ParseStatus::Help, "", "", "", false, {}},
      {{"--help"}, ParseStatus::Help, "", "", "", false, {}},
      {{"-help=1", "--bogus"}, ParseStatus::Help, "", "", "", false, {}},
      {{"--bogus"}, ParseStatus::Error, "flag provided but not defined: -bogus", "", "", false, {}},
      {{"--state-dir"}, ParseStatus::Error, "flag needs an argument: -state-dir", "", "", false, {}},
      {{"--verbose=maybe"}, ParseStatus::Error, "invalid boolean value \"maybe\" for -verbose: parse error", "", "",
       false, {}},
      {{"---x"}, ParseStatus::Error, "bad flag syntax: ---x", "", "", false, {}},
      {{"-=x"}, ParseStatus::Error, "bad flag syntax: -=x", "", "", false, {}},
  };
  // Every case starts from fresh default Options, so no value carries over between cases.
  for (const auto& c : cases) {
    std::string name = ::testing::PrintToString(c.args);
    Options o;
    ParseResult r = parseOptions(c.args, o);
    EXPECT_EQ(r.status, c.status) << name;
    EXPECT_EQ(r.message, c.message) << name;
    // After Help or Error the fields may be partly set, so only the status and message are
    // compared.
    if (c.status != ParseStatus::Ok) continue;
    EXPECT_EQ(o.ControlURL, c.controlURL) << name;
    EXPECT_EQ(o.StateDir, c.stateDir) << name;
    EXPECT_EQ(o.Verbose, c.verbose) << name;
    EXPECT_EQ(o.Serve.values(), c.serve) << name;
  }
}

TEST(Options, AuthkeyFromEnvironmentIsADefaultThatNeverShows) {
  Options defaults;
  defaults.AuthKey = "env-secret-key";
  Options o = defaults;
  // An option that does not touch the auth key leaves the environment's value in place.
  ASSERT_EQ(parseOptions({"--state-dir=/s"}, o).status, ParseStatus::Ok);
  EXPECT_EQ(o.AuthKey, "env-secret-key");
  // Parsing into the same `o` again shows that the command-line key replaces the default.
  ASSERT_EQ(parseOptions({"--authkey", "cli-key"}, o).status, ParseStatus::Ok);
  EXPECT_EQ(o.AuthKey, "cli-key");

  // Usage is built from options that now hold the CLI key, which still must not appear.
  std::string text = usage(o);
  EXPECT_EQ(text.find("env-secret-key"), std::string::npos);
  EXPECT_EQ(text.find("cli-key"), std::string::npos);
  for (const char* opt :
       {"-authkey", "-connect", "-control-url", "-hostname", "-serve", "-state-dir", "-verbose", "-version"})
    EXPECT_NE(text.find(std::string("  ") + opt), std::string::npos) << opt;
  // The help texts of control-url and state-dir carry this marker.
  EXPECT_NE(text.find("(required)"), std::string::npos);

  Options shown;
  shown.Hostname = "box";
  EXPECT_NE(usage(shown).find("(default \"box\")"), std::string::npos);
  // With every default empty, no "(default ...)" appears at all.
  EXPECT_EQ(usage(Options{}).find("(default \""), std::string::npos);
}

TEST(Options, MultiFlagTextJoinsWithCommas) {
  multiFlag m;
  // With no values, the joined text is empty, not "null".
  EXPECT_EQ(m.String(), "");
  m.Set("1=a:1");
  m.Set("2=b:2");
  EXPECT_EQ(m.String(), "1=a:1,2=b:2");
}

// Letters are lower-cased, runs of ASCII punctuation or spaces become one hyphen, and leading and
// trailing hyphens go. Bytes outside ASCII are dropped unless they lower-case to a-z, the result
// is cut to 60 characters after the trim, and an empty result becomes "brimfolio". For example, 59
// a's plus "-b" is 61 characters and is cut to 59 a's plus "-".
TEST(Hostname, Sanitising) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"My PC_01.local", "my-pc-01-local"},
      {"--web--", "web"},
      {"----", "brimfolio"},
      {"!!!", "brimfolio"},
      {"", "brimfolio"},
      {"Caf\xc3\xa9 Bar", "caf-bar"},         // é is dropped
      {"\xe2\x84\xaa" "elvin", "kelvin"},      // the Kelvin sign lower-cases to k
      {"ÅSA", "sa"},                           // å is not a-z
      {"bad\xff" "byte", "badbyte"},
      {std::string(70, 'a'), std::string(60, 'a')},
      {std::string(59, 'a') + "-b", std::string(59, 'a') + "-"},  // the cut keeps a hyphen
      {"-" + std::string(65, 'x') + "-", std::string(60, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeHostname(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace nethelper
