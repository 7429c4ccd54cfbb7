// The dialer of the node's own connections: it resolves through the caching
// resolver, races the addresses of a name, and when every address failed and
// the answer may have been a lie, races the addresses of the fallback lookup.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/dnscache/resolver.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/netip/netip.h"

namespace dnscache {

// Opens a connection to "address:port" on `network` ("tcp", "tcp4", "tcp6").
using DialFunc = std::function<asio::awaitable<util::Result<std::unique_ptr<util::Conn>>>(
    util::Context ctx, std::string network, std::string address)>;

class Dialer {
 public:
  static constexpr auto kRaceStagger = std::chrono::milliseconds(300);

  static std::shared_ptr<Dialer> Create(DialFunc forward, std::shared_ptr<Resolver> resolver);
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialContext(util::Context ctx, std::string network,
                                                                         std::string address);

 private:
  struct Call;

  Dialer(DialFunc forward, std::shared_ptr<Resolver> resolver);
  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Race(util::Context ctx, std::shared_ptr<Call> call,
                                                                  std::vector<Addr> addrs);
  template <class... A>
  void debugf(std::string_view format, const A&... args) const;

  DialFunc forward_;
  std::shared_ptr<Resolver> resolver_;
  std::weak_ptr<Dialer> self_;
  // When each address last connected through this dialer, on any port: such
  // an address makes the name's answer trustworthy (a server that answers on
  // one port and not on another is no sign of a lying DNS).
  std::map<Addr, Resolver::Clock::time_point> past_connect_;
};

}  // namespace dnscache
