#include "net/lxhttpproxy/lxhttpproxy.h"

#include <map>

#include <gtest/gtest.h>

namespace lxhttpproxy {
namespace {

Getenv Env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ProxyFromEnv, ChoosesTheVariableOfTheSchemeAndHonoursExceptions) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* url;
    const char* want;  // redacted proxy, "" for direct
  } cases[] = {
      {"none set", {}, "https://relay.example/", ""},
      {"upper case", {{"HTTPS_PROXY", "http://proxy.corp:3128"}}, "https://relay.example/", "http://proxy.corp:3128"},
      {"lower case", {{"https_proxy", "proxy.corp:3128"}}, "https://relay.example/", "http://proxy.corp:3128"},
      {"upper before lower", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}, "https://x.example/",
       "http://a:1"},
      {"https proxy, default port", {{"HTTPS_PROXY", "https://proxy.corp"}}, "https://x.example/",
       "https://proxy.corp:443"},
      {"http proxy, default port", {{"HTTPS_PROXY", "proxy.corp"}}, "https://x.example/", "http://proxy.corp:80"},
      {"no fallback to HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}}, "https://x.example/", ""},
      {"http request", {{"HTTP_PROXY", "http://p:1"}}, "http://x.example/", "http://p:1"},
      {"CGI ignores HTTP_PROXY", {{"HTTP_PROXY", "http://p:1"}, {"REQUEST_METHOD", "GET"}}, "http://x.example/", ""},
      {"loopback goes direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://127.0.0.1:8443/", ""},
      {"localhost goes direct", {{"HTTPS_PROXY", "http://p:1"}}, "https://localhost/", ""},
      {"no_proxy star", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "https://x.example/", ""},
      {"no_proxy lower case", {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "x.example"}}, "https://x.example/", ""},
      {"no_proxy other host", {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "y.example"}}, "https://x.example/",
       "http://p:1"},
      {"IPv6 proxy", {{"HTTPS_PROXY", "http://[2001:db8::1]:8080"}}, "https://x.example/", "http://[2001:db8::1]:8080"},
  };
  for (const auto& c : cases) {
    auto got = ProxyFromEnv(c.url, Env(c.env));
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got ? (*got)->Redacted() : "", c.want) << c.name;
  }
}

TEST(ProxyFromEnv, UnusableSettingsFailWithoutShowingCredentials) {
  auto bad = ProxyFromEnv("https://x.example/", Env({{"HTTPS_PROXY", "socks5://u:secret@p:1080"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "unsupported proxy scheme \"socks5\" in HTTPS_PROXY");
  auto garbage = ProxyFromEnv("https://x.example/", Env({{"https_proxy", "http://u:secret@"}}));
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().Message().find("secret"), std::string::npos) << garbage.error().Message();
}

TEST(Exempt, NoProxyEntries) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool want;
  } cases[] = {
      {"example.com", "example.com", "443", true},
      {"example.com", "relay.example.com", "443", true},
      {"example.com", "badexample.com", "443", false},
      {".example.com", "example.com", "443", false},
      {".example.com", "relay.example.com", "443", true},
      {"*.example.com", "relay.example.com", "443", true},
      {"*.example.com", "example.com", "443", false},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {" other.net , Example.COM ", "example.com", "443", true},
      {"10.0.0.0/8", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "11.1.2.3", "443", false},
      {"192.0.2.7", "192.0.2.7", "443", true},
      {"2001:db8::/32", "2001:db8::5", "443", true},
      {"[2001:db8::5]:443", "2001:db8::5", "443", true},
      {"", "example.com", "443", false},
      {",,", "example.com", "443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Exempt(c.list, c.host, c.port), c.want) << c.list << " / " << c.host;
}

TEST(GetAuthHeader, BasicWithUserAndPasswordSingleSignOnWithoutUser) {
  auto with = ProxyFromEnv("https://x.example/", Env({{"HTTPS_PROXY", "http://jane%2Ddoe:p%40ss@proxy:3128"}}));
  ASSERT_TRUE(with && *with);
  EXPECT_EQ((*with)->Redacted(), "http://proxy:3128");
  EXPECT_EQ(*GetAuthHeader(**with), "Basic amFuZS1kb2U6cEBzcw==");  // "jane-doe:p@ss"
  auto user_only = ProxyFromEnv("https://x.example/", Env({{"HTTPS_PROXY", "http://jane@proxy:3128"}}));
  EXPECT_EQ(*GetAuthHeader(**user_only), "");
  auto none = ProxyFromEnv("https://x.example/", Env({{"HTTPS_PROXY", "http://proxy:3128"}}));
  auto sso = GetAuthHeader(**none);
#ifdef _WIN32
  // The current user's Negotiate token, when the machine can make one.
  if (sso) {
    EXPECT_TRUE(sso->starts_with("Negotiate ")) << *sso;
  } else {
    EXPECT_TRUE(sso.error().Message().starts_with("negotiate.")) << sso.error().Message();
  }
#else
  ASSERT_TRUE(sso);
  EXPECT_EQ(*sso, "");
#endif
}

}  // namespace
}  // namespace lxhttpproxy
