// Forwarding of the queries the node does not answer itself: the resolvers
// are chosen by the longest matching route, raced with per-resolver start
// delays, and each is asked over UDP (with TCP as the fallback), over
// DNS-over-HTTPS, or over plain HTTP to a peer's DNS proxy.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "health/tracker.h"
#include "health/warnable.h"
#include "types/dnstype/dnstype.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace lxdial {
class Dialer;
}

namespace resolver {

namespace asio = boost::asio;

// Opens a connection ("tcp", "tcp4", "tcp6", "udp") to "host:port".
using DialFunc = std::function<asio::awaitable<util::Result<std::unique_ptr<util::Conn>>>(
    util::Context ctx, std::string network, std::string address)>;

// Upstream sockets on the host's own network, through `dialer`.
DialFunc HostDial(std::shared_ptr<lxdial::Dialer> dialer);

const util::Error& ErrServerFailure();  // "response code indicates server issue"
const util::Error& ErrRefused();        // "response code indicates refusal"
const util::Error& ErrTxidMismatch();   // "txid doesn't match"
const util::Error& ErrTruncated();      // "response truncated"
const util::Error& ErrNotQuery();       // "not a DNS query"

// The answer an upstream gave with a failure (server failure, refusal or a
// truncated answer), kept so the client can still be given it.
struct UpstreamAnswer {
  std::vector<uint8_t> packet;
};

// The warning raised when forwarded queries time out.
extern const health::Warnable* const DNSForwardFailing;

struct ResolverAndDelay {
  dnstype::Resolver Name;
  std::chrono::milliseconds StartDelay{0};
};

// The resolvers in the order and with the delays they are started with:
// a well-known public service's DNS-over-HTTPS endpoint first, at once; its
// plain addresses 500 ms later (700 ms for the second and further of one
// family), or not at all for a service that is DNS-over-HTTPS only.
std::vector<ResolverAndDelay> ResolversWithDelays(const std::vector<dnstype::Resolver>& resolvers);

struct ForwarderOptions {
  util::Logf Logf;  // lines get "forward: "
  health::Tracker Health;
  // Upstream sockets; the caller routes mesh addresses into the userspace
  // stack and everything else onto the host's network.
  DialFunc Dial;
  // "http://" resolvers (a peer's DNS proxy); Dial when empty.
  DialFunc DialPeerAPI;
  // The control server's switch to leave truncated UDP answers alone.
  std::function<bool()> SkipTCPRetry;
  // Further trusted authorities for DNS-over-HTTPS servers (tests).
  std::string ExtraRootsPEM;
  // How long a forwarded query may take.
  std::chrono::milliseconds QueryTimeout = std::chrono::seconds(10);
};

class Forwarder : public std::enable_shared_from_this<Forwarder> {
 public:
  static constexpr auto kTCPStartDelay = std::chrono::seconds(2);
  static constexpr auto kTCPTimeout = std::chrono::seconds(5);
  static constexpr size_t kMaxResponseBytes = 4095;

  struct Route {
    std::string Suffix;
    std::vector<ResolverAndDelay> Resolvers;
  };

  static std::shared_ptr<Forwarder> New(asio::any_io_executor executor, ForwarderOptions options);

  // Replaces the routes: most labels first, "." last.
  void SetRoutes(const std::map<std::string, std::vector<dnstype::Resolver>>& routes, bool accept_dns);
  const std::vector<Route>& Routes() const { return routes_; }
  // The resolvers for a lower-case fully qualified name; none when no route
  // covers it (the cloud fallback is empty on a desktop).
  std::vector<ResolverAndDelay> ResolversForName(const std::string& name) const;

  // Forwards one query that came over `family` ("udp" or "tcp") from `src`
  // and returns the answer for the client; an error only when the query
  // cannot be parsed or its time ran out.
  asio::awaitable<util::Result<std::vector<uint8_t>>> Forward(util::Context ctx, std::vector<uint8_t> query,
                                                              std::string family, util::netip::AddrPort src);
  // Cancels every running query.
  void Close();
  std::chrono::milliseconds QueryTimeout() const { return opts_.QueryTimeout; }

 private:
  struct Query;
  Forwarder(asio::any_io_executor executor, ForwarderOptions options);
  asio::awaitable<util::Result<std::vector<uint8_t>>> Send(util::Context ctx, std::shared_ptr<Query> q,
                                                           dnstype::Resolver rr);
  asio::awaitable<util::Result<std::vector<uint8_t>>> SendRace(util::Context ctx, std::shared_ptr<Query> q,
                                                               util::netip::AddrPort upstream);
  asio::awaitable<util::Result<std::vector<uint8_t>>> SendUDP(util::Context ctx, std::shared_ptr<Query> q,
                                                              util::netip::AddrPort upstream);
  asio::awaitable<util::Result<std::vector<uint8_t>>> SendTCP(util::Context ctx, std::shared_ptr<Query> q,
                                                              util::netip::AddrPort upstream);
  asio::awaitable<util::Result<std::vector<uint8_t>>> SendDoH(util::Context ctx, std::shared_ptr<Query> q,
                                                              dnstype::Resolver rr);
  // The answer for the client once an upstream answered or all failed.
  util::Result<std::vector<uint8_t>> Checked(std::shared_ptr<Query> q, std::vector<uint8_t> answer);

  asio::any_io_executor executor_;
  ForwarderOptions opts_;
  util::Logf logf_;
  bool verbose_ = false;
  util::Context ctx_;
  std::vector<Route> routes_;
  std::vector<ResolverAndDelay> cloud_host_fallback_;
  bool accept_dns_ = false;
};

}  // namespace resolver
