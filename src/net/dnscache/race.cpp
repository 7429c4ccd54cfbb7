/*
 * Dials several addresses of one name in a staggered race. RaceDial starts detached Attempt
 * coroutines one by one in RaceOrder. Each attempt reports its outcome into a shared Race and
 * wakes RaceDial. Once a connection wins, every attempt has failed or the caller's context ends,
 * RaceDial marks the race done and cancels its context so the pending attempts stop.
 */
#include "net/dnscache/race.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "util/event.h"
#include "util/format.h"

namespace dnscache {

using util::netip::AddrPort;

namespace {

// Shared by RaceDial and each Attempt through a shared_ptr, so attempts that finish after RaceDial
// returned still write into live state.
struct Race {
  Race(util::Context c, DialOneFunc d) : ctx(std::move(c)), dial(std::move(d)), wake(ctx.executor()) {}
  util::Context ctx;  // ends when the race is decided
  DialOneFunc dial;
  util::Event wake;
  size_t failed = 0;
  util::Error first_error;
  std::unique_ptr<util::Conn> winner;
  bool done = false;
};

asio::awaitable<void> Attempt(std::shared_ptr<Race> race, AddrPort target) {
  DialOneFunc dial = race->dial;
  auto result = co_await dial(race->ctx, target);
  if (result) {
    // Only the first success is kept; any later one is closed.
    if (race->done || race->winner)
      (*result)->Close().IgnoreError();  // a late success
    else
      race->winner = std::move(*result);
  } else {
    ++race->failed;
    if (!race->first_error) race->first_error = result.error();
  }
  // Every outcome wakes RaceDial, which then rechecks the winner and the failure count.
  race->wake.Set();
}

}  // namespace

std::vector<AddrPort> RaceOrder(const std::vector<AddrPort>& targets) {
  std::vector<AddrPort> v6, v4, ordered;
  // Example: v4 a, b, c and v6 x; i=0 takes x then a, i=1 takes b, i=2 takes c, giving x, a, b, c.
  for (const AddrPort& t : targets) (t.addr().Is6() ? v6 : v4).push_back(t);
  for (size_t i = 0; i < std::max(v6.size(), v4.size()); i++) {
    if (i < v6.size()) ordered.push_back(v6[i]);
    if (i < v4.size()) ordered.push_back(v4[i]);
  }
  return ordered;
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> RaceDial(util::Context ctx, std::vector<AddrPort> targets,
                                                                    DialOneFunc dial,
                                                                    std::chrono::milliseconds stagger) {
  if (targets.empty()) co_return util::Error::New("no IPs");
  const std::vector<AddrPort> ordered = RaceOrder(targets);
  auto race = std::make_shared<Race>(ctx.WithCancel(), std::move(dial));
  const size_t n = ordered.size();
  size_t started = 0;
  while (!race->winner && race->failed < n && !ctx.Done()) {
    // The next attempt starts after the stagger, or once one has failed
    // (an attempt may end before co_spawn returns).
    auto next_start = util::Context::Clock::now() + stagger;
    size_t failed_before = race->failed;
    if (started < n) asio::co_spawn(ctx.executor(), Attempt(race, ordered[started++]), asio::detached);
    while (!race->winner && race->failed < n && !ctx.Done()) {
      if (started < n) {
        util::Context wait = race->ctx.WithDeadline(next_start);
        util::Error waited = co_await race->wake.Wait(&wait);
        // With a 300 ms stagger, if the first attempt fails at 50 ms, the second starts at 50 ms
        // rather than at 300 ms.
        if (waited || race->failed > failed_before) break;
      } else {
        co_await race->wake.Wait(&race->ctx);
      }
    }
  }
  race->done = true;
  race->ctx.Cancel();
  if (race->winner) co_return std::move(race->winner);
  // When every attempt failed, their first error wins even if ctx has also ended.
  if (race->failed < n && ctx.Done()) co_return ctx.Err();
  co_return race->first_error;
}

}  // namespace dnscache
