/*
 * Tests the caching resolver against a scripted Forward and fallback and a clock the test moves by
 * hand. The fixture records every query, so each test checks both the answers and which lookups
 * actually reached the DNS. The tests cover address choice and caching, shared concurrent queries,
 * the last-good and fallback paths, and single-host mode.
 */
#include "net/dnscache/resolver.h"

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "testing/co_assert.h"
#include "testing/loop.h"

namespace dnscache {
namespace {

using namespace std::chrono_literals;
using brimtest::RunLoop;
using brimtest::Sleep;

// Dereferences unchecked, so it only suits valid literals.
Addr IP(std::string_view text) { return *Addr::Parse(text); }

// A resolver over a scripted host DNS and a clock the test moves.
struct ResolverFixture {
  asio::io_context io;
  std::map<std::string, std::vector<Addr>> answers, fallback_answers;
  std::vector<std::string> queries, fallback_queries;
  // Keeps a forward query pending so that concurrent callers overlap it.
  std::chrono::milliseconds query_delay{0};
  // Read through Options.Now; only the test moves it, so TTL expiry is exact and needs no real
  // waiting.
  Resolver::Clock::time_point now = Resolver::Clock::now();

  std::shared_ptr<Resolver> Make(bool use_last_good, bool with_fallback) {
    Resolver::Options o;
    o.UseLastGood = use_last_good;
    o.Now = [this] { return now; };
    o.Forward = [this](util::Context, std::string host) -> asio::awaitable<util::Result<std::vector<Addr>>> {
      queries.push_back(host);
      if (query_delay.count() > 0) co_await Sleep(query_delay);
      auto it = answers.find(host);
      // An unknown name fails like the host's resolver reports it.
      if (it == answers.end()) co_return util::Errorf("lookup %s: no such host", host);
      co_return it->second;
    };
    if (with_fallback) {
      o.LookupIPFallback = [this](util::Context, std::string host) -> asio::awaitable<util::Result<std::vector<Addr>>> {
        fallback_queries.push_back(host);
        auto it = fallback_answers.find(host);
        // A missing fallback name is an error, so the resolver keeps the forward error.
        if (it == fallback_answers.end()) co_return util::Errorf("no DNS fallback options for %q", host);
        co_return it->second;
      };
    }
    return Resolver::Create(io.get_executor(), std::move(o));
  }

  // A Background context never ends, so these lookups wait for their answer.
  asio::awaitable<util::Result<LookupResult>> Lookup(Resolver& r, std::string host) {
    co_return co_await r.LookupIP(util::Context::Background(io.get_executor()), std::move(host));
  }
};

// Which address is the primary one, which the IPv6 one, and what the cache
// keeps: public answers for the TTL, private ones never.
TEST(ResolverTest, ChoosesAddressesAndCachesPublicAnswersOnly) {
  ResolverFixture f;
  f.answers["mixed.test"] = std::vector<Addr>{IP("2001:db8::1"), IP("192.0.2.1"), IP("2001:db8::2"), IP("192.0.2.2")};
  f.answers["v6only.test"] = std::vector<Addr>{IP("2001:db8::1"), IP("2001:db8::2")};
  f.answers["mapped.test"] = std::vector<Addr>{IP("::ffff:192.0.2.7")};
  f.answers["private.test"] = std::vector<Addr>{IP("10.1.2.3")};
  f.answers["empty.test"] = std::vector<Addr>{};
  auto r = f.Make(false, false);
  RunLoop(f.io, [&]() -> asio::awaitable<void> {
    auto mixed = co_await f.Lookup(*r, "mixed.test");
    CO_ASSERT_TRUE(mixed.ok()) << mixed.error().Message();
    EXPECT_EQ(mixed->ip, IP("192.0.2.1"));
    EXPECT_EQ(mixed->ip6, IP("2001:db8::2"));
    EXPECT_EQ(mixed->all.size(), 4u);

    auto v6 = co_await f.Lookup(*r, "v6only.test");
    CO_ASSERT_TRUE(v6.ok());
    // With no IPv4, the last IPv6 becomes the primary.
    EXPECT_EQ(v6->ip, IP("2001:db8::2"));
    EXPECT_FALSE(v6->ip6);

    auto mapped = co_await f.Lookup(*r, "mapped.test");
    CO_ASSERT_TRUE(mapped.ok());
    // The mapped address is unmapped to plain IPv4.
    EXPECT_EQ(mapped->ip, IP("192.0.2.7"));

    // A literal never reaches Forward, so it is absent from the expected queries.
    auto literal = co_await f.Lookup(*r, "198.51.100.4");
    CO_ASSERT_TRUE(literal.ok());
    EXPECT_EQ(literal->ip, IP("198.51.100.4"));

    // An empty answer with no fallback is an error.
    auto empty = co_await f.Lookup(*r, "empty.test");
    CO_ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().Message(), "no IPs for \"empty.test\" found");

    // Cached for ten minutes, then asked again.
    co_await f.Lookup(*r, "mixed.test");
    // The first answer expires 600s after it was cached: +599s is still cached, and +601s triggers
    // the second mixed.test query.
    f.now += 599s;
    co_await f.Lookup(*r, "mixed.test");
    f.now += 2s;
    co_await f.Lookup(*r, "mixed.test");
    // A private answer is asked for every time.
    co_await f.Lookup(*r, "private.test");
    auto priv = co_await f.Lookup(*r, "private.test");
    CO_ASSERT_TRUE(priv.ok());
    EXPECT_EQ(priv->ip, IP("10.1.2.3"));
  });
  // The order follows the first queries of each name, then the re-query after expiry, then
  // private.test twice.
  EXPECT_EQ(f.queries, (std::vector<std::string>{"mixed.test", "v6only.test", "mapped.test", "empty.test",
                                                 "mixed.test", "private.test", "private.test"}));
}

TEST(ResolverTest, ConcurrentLookupsOfOneNameShareOneQuery) {
  ResolverFixture f;
  f.answers["control.test"] = std::vector<Addr>{IP("192.0.2.1")};
  // 50 ms outlasts the 10 ms impatient timeout, so that caller leaves while the query is still
  // pending.
  f.query_delay = 50ms;
  auto r = f.Make(false, false);
  std::vector<util::Result<LookupResult>> results;
  for (int i = 0; i < 3; i++) {
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> { results.push_back(co_await f.Lookup(*r, "control.test")); },
        asio::detached);
  }
  // A caller whose context ends leaves; the query goes on for the others.
  util::Context impatient = util::Context::Background(f.io.get_executor()).WithTimeout(10ms);
  std::optional<util::Result<LookupResult>> gave_up;
  asio::co_spawn(
      f.io, [&]() -> asio::awaitable<void> { gave_up = co_await r->LookupIP(impatient, "control.test"); },
      asio::detached);
  // Runs every spawned lookup to completion, including the one that gave up.
  ASSERT_TRUE(brimtest::RunUntilIdle(f.io));
  // Four callers, one query: all joined the same flight.
  EXPECT_EQ(f.queries.size(), 1u);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& res : results) {
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->ip, IP("192.0.2.1"));
  }
  ASSERT_TRUE(gave_up);
  // Its context timed out before the flight finished.
  EXPECT_FALSE(gave_up->ok());
}

// When the host's DNS fails: an expired answer stands in (with UseLastGood),
// and the fallback lookup is asked.
TEST(ResolverTest, LastGoodAnswerAndFallback) {
  ResolverFixture f;
  f.answers["control.test"] = std::vector<Addr>{IP("192.0.2.1")};
  f.fallback_answers["lied.test"] = std::vector<Addr>{IP("192.0.2.9")};
  auto last_good = f.Make(true, false);
  auto strict = f.Make(false, false);
  // All three resolvers share the fixture's answers and clock but keep separate caches.
  auto with_fallback = f.Make(false, true);
  RunLoop(f.io, [&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE((co_await f.Lookup(*last_good, "control.test")).ok());
    CO_ASSERT_TRUE((co_await f.Lookup(*strict, "control.test")).ok());
    f.answers.erase("control.test");
    // 700s is past the 600s TTL, so both earlier answers have expired and a new query fails.
    f.now += 700s;
    auto stale = co_await f.Lookup(*last_good, "control.test");
    CO_ASSERT_TRUE(stale.ok());
    // The expired entry stands in after the failed query, since UseLastGood is set.
    EXPECT_EQ(stale->ip, IP("192.0.2.1"));
    auto failed = co_await f.Lookup(*strict, "control.test");
    CO_ASSERT_FALSE(failed.ok());
    // Without UseLastGood, the forward error passes through.
    EXPECT_EQ(failed.error().Message(), "lookup control.test: no such host");

    auto rescued = co_await f.Lookup(*with_fallback, "lied.test");
    CO_ASSERT_TRUE(rescued.ok());
    EXPECT_EQ(rescued->ip, IP("192.0.2.9"));
    auto neither = co_await f.Lookup(*with_fallback, "nowhere.test");
    CO_ASSERT_FALSE(neither.ok());
    // When the forward lookup and the fallback both fail, the forward error is kept.
    EXPECT_EQ(neither.error().Message(), "lookup nowhere.test: no such host");
  });
  // Only the resolver with a fallback asks it, and only after its forward lookup failed.
  EXPECT_EQ(f.fallback_queries, (std::vector<std::string>{"lied.test", "nowhere.test"}));
}

TEST(ResolverTest, SingleHostAnswersFromItsList) {
  asio::io_context io;
  Resolver::Options o;
  o.SingleHost = "control.test";
  o.SingleHostStaticResult = {IP("192.0.2.5")};
  // Fails the test if called, proving that static mode never queries.
  o.Forward = [](util::Context, std::string) -> asio::awaitable<util::Result<std::vector<Addr>>> {
    ADD_FAILURE() << "a single-host resolver asked the DNS";
    co_return std::vector<Addr>{};
  };
  auto r = Resolver::Create(io.get_executor(), std::move(o));
  RunLoop(io, [&]() -> asio::awaitable<void> {
    auto ctx = util::Context::Background(io.get_executor());
    auto ok = co_await r->LookupIP(ctx, "control.test");
    CO_ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->ip, IP("192.0.2.5"));
    auto other = co_await r->LookupIP(ctx, "other.test");
    CO_ASSERT_FALSE(other.ok());
    // %q quotes both names in the mismatch error.
    EXPECT_EQ(other.error().Message(), "dnscache: unexpected hostname \"other.test\" doesn't match expected \"control.test\"");
  });
}

}  // namespace
}  // namespace dnscache
