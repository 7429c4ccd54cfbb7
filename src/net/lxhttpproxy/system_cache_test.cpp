#include "net/lxhttpproxy/system_cache.h"

#include <gtest/gtest.h>

#include "net/lxhttpproxy/system.h"

namespace lxhttpproxy {
namespace {

using namespace std::chrono_literals;

TEST(ProxyTextFromList, TakesTheFirstEntryWithItsScheme) {
  struct Case {
    const char* list;
    const char* want;
  } cases[] = {
      {"proxy.corp:3128", "http://proxy.corp:3128"},
      {"proxy.corp:3128;backup.corp:8080", "http://proxy.corp:3128"},
      {" proxy.corp:3128 ; backup", "http://proxy.corp:3128"},
      {"https://proxy.corp:443;x", "https://proxy.corp:443"},
      {"http://proxy.corp:80", "http://proxy.corp:80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyTextFromList(c.list), c.want) << c.list;
}

class SystemProxyCacheTest : public ::testing::Test {
 protected:
  util::Logf Log() {
    return util::Logf([this](std::string_view l) { logged.emplace_back(l); });
  }
  SystemProxyCache cache;
  std::vector<std::string> logged;
  const util::Time now = util::Time::Now();
  const std::string url = "https://control.example/";
};

TEST_F(SystemProxyCacheTest, AnswersReplaceTheCachedProxyThatATimeoutFallsBackTo) {
  EXPECT_FALSE(cache.TimedOut(url, Log()));
  auto got = cache.Answered("proxy.corp:3128;backup:1", Log());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Redacted(), "http://proxy.corp:3128");
  EXPECT_TRUE(cache.Answered("proxy.corp:3128", Log()));  // unchanged: not logged again
  auto cached = cache.TimedOut(url, Log());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->Redacted(), "http://proxy.corp:3128");

  auto bad = cache.Answered("proxy corp:99999", Log());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid proxy address in the system's proxy settings");
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "lxhttpproxy: winhttp: GetProxyForURL(\"https://control.example/\"): timeout; using cached "
                        "proxy <nil>",
                        "lxhttpproxy: winhttp: updating cached proxy setting from <nil> to http://proxy.corp:3128",
                        "lxhttpproxy: winhttp: GetProxyForURL(\"https://control.example/\"): timeout; using cached "
                        "proxy http://proxy.corp:3128",
                    }));
  cache.Invalidate();
  EXPECT_FALSE(cache.TimedOut(url, Log()));
}

TEST_F(SystemProxyCacheTest, ErrorsMeanNoProxyAndDiscoveryFailuresPauseTheQuestions) {
  struct Case {
    uint32_t code;
    bool returned_error, pauses;
    std::string log;  // "" for none
  } cases[] = {
      {kErrAutodetectionFailed, false, true, ""},
      {kErrInvalidParameter, false, true,
       "lxhttpproxy: winhttp: GetProxyForURL(\"https://control.example/\"): ERROR_INVALID_PARAMETER [unexpected]"},
      {kErrDownloadScriptFailed, false, true,
       "lxhttpproxy: winhttp: GetProxyForURL(\"https://control.example/\"): the text/0x2f87"},
      {12029, true, false, "lxhttpproxy: winhttp: GetProxyForURL(\"https://control.example/\"): the text/0x2efd"},
  };
  for (const auto& c : cases) {
    SystemProxyCache fresh;
    logged.clear();
    EXPECT_TRUE(fresh.MayQuery(now));
    auto got = fresh.Failed(url, c.code, "the text", now, Log());
    EXPECT_EQ(!got, c.returned_error) << c.code;
    if (got) {
      EXPECT_FALSE(*got) << c.code;
    }
    EXPECT_EQ(!fresh.MayQuery(now.Add(9s)), c.pauses) << c.code;
    EXPECT_TRUE(fresh.MayQuery(now.Add(10s))) << c.code;
    EXPECT_EQ(logged, c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log}) << c.code;
    fresh.Invalidate();
    EXPECT_TRUE(fresh.MayQuery(now)) << c.code;
  }
}

TEST(NegotiateHeader, IsTheBase64OfTheToken) {
  const uint8_t token[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  EXPECT_EQ(NegotiateHeader(token), "Negotiate TlRMTVNTUAA=");
}

}  // namespace
}  // namespace lxhttpproxy
