// The caching resolver for the node's own connections (control server,
// relays): answers stay cached for a while, concurrent lookups of one name
// share one query, an expired answer can stand in when a fresh lookup fails,
// and a fallback lookup (the bootstrap lookup through the relays) is asked
// when the host's DNS gives nothing.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace dnscache {

namespace asio = boost::asio;
using util::netip::Addr;

// Looks up the addresses of a host name.
using LookupFunc =
    std::function<asio::awaitable<util::Result<std::vector<Addr>>>(util::Context ctx, std::string host)>;

struct LookupResult {
  Addr ip;                  // the address to use: the first IPv4, else the last IPv6
  std::optional<Addr> ip6;  // the last IPv6 address, when there is an IPv4 one too
  std::vector<Addr> all;    // every address of the answer, in its order
};

class Resolver {
 public:
  using Clock = util::Context::Clock;

  struct Options {
    LookupFunc Forward;           // empty: the host's resolver
    LookupFunc LookupIPFallback;  // asked when the forward lookup gives nothing
    bool UseLastGood = false;     // an expired answer stands in for a failed lookup
    std::chrono::seconds TTL{0};  // below one second: ten minutes
    // A resolver for exactly one name, answered from a fixed list.
    std::string SingleHost;
    std::vector<Addr> SingleHostStaticResult;
    util::Logf Logf;  // the decisions, with LX_DEBUG_DNS_CACHE
    std::function<Clock::time_point()> Now;  // empty: the steady clock
  };

  static std::shared_ptr<Resolver> Create(asio::any_io_executor executor, Options options);
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  asio::awaitable<util::Result<LookupResult>> LookupIP(util::Context ctx, std::string host);

  const Options& options() const { return options_; }

 private:
  struct Entry {
    LookupResult result;
    Clock::time_point expires;
  };
  struct Flight;

  Resolver(asio::any_io_executor executor, Options options);
  Clock::time_point Now() const { return options_.Now ? options_.Now() : Clock::now(); }
  std::optional<LookupResult> Fresh(const std::string& host) const;
  static asio::awaitable<void> Run(std::shared_ptr<Resolver> self, std::string host, std::shared_ptr<Flight> flight);
  asio::awaitable<util::Result<LookupResult>> Query(std::string host);
  template <class... A>
  void debugf(std::string_view format, const A&... args) const;

  asio::any_io_executor executor_;
  Options options_;
  std::weak_ptr<Resolver> self_;
  std::map<std::string, Entry> cache_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

// Whether the resolver and the dialer log their decisions (LX_DEBUG_DNS_CACHE).
bool DebugLogging();

// The host's resolver, without blocking the loop: the distinct addresses of
// `host` in `family` ("ip4", "ip6" or "ip"), IPv4-mapped ones as IPv4.
asio::awaitable<util::Result<std::vector<Addr>>> ResolveHost(util::Context ctx, std::string host,
                                                             std::string family = "ip");

}  // namespace dnscache
