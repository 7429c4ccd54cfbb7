/*
 * Dials a host:port by resolving the host through the cache resolver and racing connections to its
 * addresses; when all of them fail, it may race again with addresses from the resolver's fallback
 * lookup. Each DialContext call keeps one Call record that both races share and that collects
 * per-target errors. The dialer's past_connect_ map records when each address last connected and
 * decides whether the fallback is tried. Dialers come from Create, which sets self_ for the dial
 * closures.
 */
#include "net/dnscache/dialer.h"

#include <algorithm>

#include "net/dnscache/race.h"
#include "util/format.h"
#include "util/hostport.h"

namespace dnscache {

using util::netip::AddrPort;

// One DialContext call: its target and the addresses that failed in it.
struct Dialer::Call {
  std::string network, address, host;
  uint16_t port = 0;
  std::map<AddrPort, util::Error> fails;
};

std::shared_ptr<Dialer> Dialer::Create(DialFunc forward, std::shared_ptr<Resolver> resolver) {
  std::shared_ptr<Dialer> d(new Dialer(std::move(forward), std::move(resolver)));
  d->self_ = d;
  return d;
}

Dialer::Dialer(DialFunc forward, std::shared_ptr<Resolver> resolver)
    : forward_(std::move(forward)), resolver_(std::move(resolver)) {}

template <class... A>
void Dialer::debugf(std::string_view format, const A&... args) const {
  if (DebugLogging()) resolver_->options().Logf("dnscache: %s", util::Sprintf(format, args...));
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dialer::DialContext(util::Context ctx, std::string network,
                                                                               std::string address) {
  auto hp = util::SplitHostPort(address);
  // An address that does not split into host and port goes straight to the forward dialer,
  // unresolved.
  if (!hp) {
    DialFunc forward = forward_;
    co_return co_await forward(std::move(ctx), std::move(network), std::move(address));
  }
  auto call = std::make_shared<Call>();
  call->network = network;
  call->address = address;
  call->host = hp->host;
  auto port = util::ParsePort(hp->port);
  if (!port) co_return util::Errorf("invalid port %q: %w", hp->port, port.error());
  call->port = *port;

  auto resolved = co_await resolver_->LookupIP(ctx, hp->host);
  if (!resolved) co_return util::Errorf("failed to resolve %q: %w", hp->host, resolved.error());
  std::vector<Addr> addrs = resolved->all;
  // When the lookup gives no address list, its single primary ip is dialed.
  if (addrs.empty()) addrs.push_back(resolved->ip);
  auto conn = co_await Race(ctx, call, std::move(addrs));
  // Every later return that is not a fallback success gives this first race's error.
  if (conn) co_return conn;

  LookupFunc fallback = resolver_->options().LookupIPFallback;
  if (!fallback) {
    debugf("not using bootstrap DNS: no fallback");
    co_return conn;
  }
  if (ctx.Done()) {
    debugf("not using bootstrap DNS: context error: %v", ctx.Err());
    co_return conn;
  }
  // An address that failed now but connected before says the answer was
  // right and the trouble lies elsewhere.
  for (const auto& [target, err] : call->fails) {
    // past_connect_ is keyed by address alone, so an earlier success on any port counts.
    if (past_connect_.contains(target.addr())) {
      debugf("not using bootstrap DNS: DNS was trustworthy");
      co_return conn;
    }
  }
  auto bootstrap = co_await fallback(ctx, hp->host);
  // A failed or empty fallback lookup keeps the first error.
  if (!bootstrap || bootstrap->empty()) co_return conn;
  auto via_bootstrap = co_await Race(ctx, call, std::move(*bootstrap));
  if (via_bootstrap) co_return via_bootstrap;
  co_return conn;
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dialer::Race(util::Context ctx, std::shared_ptr<Call> call,
                                                                        std::vector<Addr> addrs) {
  // Within the family the network names, first occurrence kept.
  std::vector<AddrPort> targets;
  for (Addr a : addrs) {
    a = a.Unmap();
    if ((call->network == "tcp4" && !a.Is4()) || (call->network == "tcp6" && !a.Is6())) continue;
    AddrPort t(a, call->port);
    if (std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
  }
  if (targets.empty()) co_return util::Error::New("no IPs");
  std::shared_ptr<Dialer> self = self_.lock();
  // The closure holds a strong reference so the dialer outlives every dial it starts.
  DialOneFunc dial_one = [self, call](util::Context ctx,
                                      AddrPort target) -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
    self->debugf("dialing %s, %s for %s", call->network, target, call->address);
    DialFunc forward = self->forward_;
    auto conn = co_await forward(std::move(ctx), call->network, target.String());
    if (conn) {
      // A success stamps the address with the current time; a failure stores the error under the
      // full target in the call, which DialContext checks before using the fallback.
      self->past_connect_[target.addr()] = Resolver::Clock::now();
    } else {
      call->fails[target] = conn.error();
    }
    co_return conn;
  };
  // A single target is dialed directly, without the stagger RaceDial puts between attempts.
  if (targets.size() == 1) co_return co_await dial_one(std::move(ctx), targets[0]);
  co_return co_await RaceDial(std::move(ctx), std::move(targets), std::move(dial_one), kRaceStagger);
}

}  // namespace dnscache
