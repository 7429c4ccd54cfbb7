/*
 * Resolves host names with a cache and shared in-flight queries. LookupIP answers from the static
 * single-host list, from an IP literal or from a fresh cache entry. Otherwise it joins the one
 * Flight for that name, or starts one, whose Run coroutine calls Query and then wakes every
 * waiter. Query asks Forward, then the fallback, picks the primary and IPv6 addresses, and caches
 * only non-private answers. A failed flight can be replaced by an expired entry. ResolveHost wraps
 * the asio resolver so that a caller can leave before the answer arrives.
 */
#include "net/dnscache/resolver.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/envknob.h"
#include "util/format.h"

namespace dnscache {

namespace {

using namespace std::chrono_literals;

// Used whenever Options.TTL is below one second, including its default of zero.
constexpr auto kDefaultTTL = 600s;
// A lookup with an expired answer in hand gives up sooner.
constexpr auto kLookupTimeout = 10s;
// An expired answer can stand in when UseLastGood is set, so waiting 10s for the DNS buys little.
constexpr auto kLookupTimeoutWithLastGood = 3s;
constexpr auto kFallbackTimeout = 30s;

// IPv4-mapped IPv6 addresses come back as plain IPv4.
Addr FromAsio(const asio::ip::address& a) {
  if (a.is_v4()) return Addr::V4(a.to_v4().to_bytes());
  return Addr::V6(a.to_v6().to_bytes()).Unmap();
}

// The primary and IPv6 address of an answer.
LookupResult Choose(std::vector<Addr> all) {
  LookupResult r;
  std::optional<Addr> first4, last6;
  for (Addr& a : all) {
    a = a.Unmap();
    if (a.Is4() && !first4) first4 = a;
    if (a.Is6()) last6 = a;
  }
  if (first4) {
    r.ip = *first4;
    r.ip6 = last6;
  } else if (last6) {
    r.ip = *last6;
  }
  r.all = std::move(all);
  return r;
}

}  // namespace

// One lookup of a name, shared by every caller that asks meanwhile.
struct Resolver::Flight {
  // Built from Background rather than any caller's context, so no single caller's cancellation
  // ends it.
  explicit Flight(asio::any_io_executor executor) : done(util::Context::Background(executor).WithCancel()) {}
  util::Context done;  // ends when `result` is set
  std::optional<util::Result<LookupResult>> result;
};

std::shared_ptr<Resolver> Resolver::Create(asio::any_io_executor executor, Options options) {
  std::shared_ptr<Resolver> r(new Resolver(std::move(executor), std::move(options)));
  // LookupIP locks self_ to keep the resolver alive while Run is pending; a Resolver not made here
  // would hand Run a null pointer.
  r->self_ = r;
  return r;
}

Resolver::Resolver(asio::any_io_executor executor, Options options)
    : executor_(std::move(executor)), options_(std::move(options)) {
  if (options_.TTL < 1s) options_.TTL = kDefaultTTL;
  if (!options_.Forward) options_.Forward = [](util::Context ctx, std::string host) {
    return ResolveHost(std::move(ctx), std::move(host));
  };
}

template <class... A>
void Resolver::debugf(std::string_view format, const A&... args) const {
  if (DebugLogging()) options_.Logf("dnscache: %s", util::Sprintf(format, args...));
}

// An entry is stale from its expiry instant on. With a TTL of 600s it is fresh at +599s and
// queried again at +601s.
std::optional<LookupResult> Resolver::Fresh(const std::string& host) const {
  auto it = cache_.find(host);
  if (it == cache_.end() || Now() >= it->second.expires) return std::nullopt;
  return it->second.result;
}

asio::awaitable<util::Result<LookupResult>> Resolver::LookupIP(util::Context ctx, std::string host) {
  // A non-empty static list takes over completely: no cache, flight or Forward call.
  if (!options_.SingleHostStaticResult.empty()) {
    if (host != options_.SingleHost)
      co_return util::Errorf("dnscache: unexpected hostname %q doesn't match expected %q", host, options_.SingleHost);
    debugf("returning %d static results", options_.SingleHostStaticResult.size());
    co_return Choose(options_.SingleHostStaticResult);
  }
  // Literals skip the cache and are never stored.
  if (auto ip = Addr::Parse(host)) {
    debugf("%q is an IP", host);
    co_return Choose({*ip});
  }
  if (auto cached = Fresh(host)) {
    debugf("%q = %v (cached)", host, cached->ip);
    co_return *cached;
  }

  // operator[] inserts an empty slot for a new name. The caller that finds it empty creates the
  // flight and spawns Run, and later callers join it.
  std::shared_ptr<Flight>& slot = flights_[host];
  std::shared_ptr<Flight> flight = slot;
  if (!flight) {
    flight = slot = std::make_shared<Flight>(executor_);
    asio::co_spawn(executor_, Run(self_.lock(), host, flight), asio::detached);
  }
  if (!flight->result) {
    // Wakes when either the caller's ctx ends or the flight finishes.
    util::Context wait = ctx.WithCancel();
    auto reg = flight->done.OnDone([wait] { wait.Cancel(); });
    co_await wait.Wait();
  }
  // The caller's context ended first. The flight keeps running for the other waiters and still
  // fills the cache.
  if (!flight->result) {
    debugf("context done while resolving %q: %v", host, ctx.Err());
    co_return ctx.Err();
  }
  util::Result<LookupResult> result = *flight->result;
  if (result) co_return result;
  // Nothing in this file erases cache_ entries, so an expired answer is still there to stand in
  // after a failure.
  auto stale = cache_.find(host);
  if (options_.UseLastGood && stale != cache_.end()) {
    debugf("%q using %v after error", host, stale->second.result.ip);
    co_return stale->second.result;
  }
  debugf("error resolving %q: %v", host, result.error());
  co_return result.error();
}

// Erases the flight before waking the waiters, so any lookup from then on starts fresh from the
// cache or a new query.
asio::awaitable<void> Resolver::Run(std::shared_ptr<Resolver> self, std::string host, std::shared_ptr<Flight> flight) {
  flight->result = co_await self->Query(host);
  self->flights_.erase(host);
  flight->done.Cancel();
}

asio::awaitable<util::Result<LookupResult>> Resolver::Query(std::string host) {
  if (auto cached = Fresh(host)) co_return *cached;
  const bool have_stale = options_.UseLastGood && cache_.contains(host);
  // The query gets its own timeout rather than a caller's context, since several callers share it.
  util::Context ctx = util::Context::Background(executor_).WithTimeout(have_stale ? kLookupTimeoutWithLastGood
                                                                                  : kLookupTimeout);
  LookupFunc forward = options_.Forward;
  util::Result<std::vector<Addr>> addrs = co_await forward(ctx, host);
  // No cloud environment with a resolver of its own is recognised here, so
  // the next source after the host's DNS is the fallback.
  if ((!addrs || addrs->empty()) && options_.LookupIPFallback) {
    util::Context fallback_ctx = util::Context::Background(executor_).WithTimeout(kFallbackTimeout);
    LookupFunc fallback = options_.LookupIPFallback;
    util::Result<std::vector<Addr>> via_fallback = co_await fallback(fallback_ctx, host);
    // A non-empty fallback answer replaces anything. If the forward lookup succeeded but was
    // empty, the fallback's result replaces it, error or not. If both failed, the forward error
    // stays, e.g. "lookup nowhere.test: no such host".
    if (via_fallback && !via_fallback->empty()) addrs = std::move(via_fallback);
    else if (addrs) addrs = std::move(via_fallback);
  }
  if (!addrs) co_return addrs.error();
  if (addrs->empty()) co_return util::Errorf("no IPs for %q found", host);
  LookupResult result = Choose(std::move(*addrs));
  // Private answers are queried again on every lookup.
  if (result.ip.IsPrivate()) {
    debugf("%q resolved to private IP %v; using but not caching", host, result.ip);
  } else {
    debugf("%q resolved to IP %v; caching", host, result.ip);
    cache_[host] = Entry{result, Now() + options_.TTL};
  }
  co_return result;
}

bool DebugLogging() {
  // The environment is read once, on the first call.
  static const bool v = util::EnvBool("LX_DEBUG_DNS_CACHE");
  return v;
}

asio::awaitable<util::Result<std::vector<Addr>>> ResolveHost(util::Context ctx, std::string host, std::string family) {
  // The host's resolver runs on a thread of its own and cannot be
  // interrupted: a lookup that outlives `ctx` is left to finish by itself,
  // holding its own state, and the caller goes on at once.
  struct Lookup {
    // Shared with the completion handler, so an answer that arrives after the caller left writes
    // into live state.
    explicit Lookup(asio::any_io_executor ex) : resolver(ex), done(util::Context::Background(ex).WithCancel()) {}
    asio::ip::tcp::resolver resolver;
    util::Context done;  // ends when the answer is in
    boost::system::error_code ec;
    asio::ip::tcp::resolver::results_type results;
  };
  auto lookup = std::make_shared<Lookup>(ctx.executor());
  lookup->resolver.async_resolve(host, "", [lookup](boost::system::error_code ec,
                                                    asio::ip::tcp::resolver::results_type results) {
    lookup->ec = ec;
    lookup->results = std::move(results);
    lookup->done.Cancel();
  });
  util::Context wait = ctx.WithCancel();
  auto reg = lookup->done.OnDone([wait] { wait.Cancel(); });
  co_await wait.Wait();
  // The wait ended through ctx, so the lookup is still running.
  if (!lookup->done.Done()) co_return util::Errorf("lookup %s: %w", host, ctx.Err());
  const boost::system::error_code& ec = lookup->ec;
  const auto& results = lookup->results;
  if (ec) {
    std::string text = ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again
                           ? "no such host"
                           : ec.message();
    co_return util::Error::FromCode(ec, util::Sprintf("lookup %s: %s", host, text));
  }
  std::vector<Addr> out;
  for (const auto& entry : results) {
    Addr a = FromAsio(entry.endpoint().address());
    if ((family == "ip4" && !a.Is4()) || (family == "ip6" && !a.Is6())) continue;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  co_return out;
}

}  // namespace dnscache
