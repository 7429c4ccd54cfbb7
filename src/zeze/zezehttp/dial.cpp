/*
 * Connects to one relay node, or to the first node of a region that answers. DialRegion walks the
 * region's nodes in order and calls DialNode for each. DialNode first asks the proxy settings
 * about the node's URL, and if they name a proxy it opens a CONNECT tunnel through DialViaProxy.
 * Otherwise it spawns one DialFamily coroutine per address family from DialTargets; these share a
 * Race under a 1.5 second timeout, and DialNode sleeps on the Race's timer until one connects or
 * all have ended. UpgradeURL and NodePort derive the node's URL and TCP port.
 */
#include "zeze/zezehttp/dial.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/context.h"
#include "util/envknob.h"
#include "util/format.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "net/lxhttpproxy/connect.h"
#include "util/netip/netip.h"

namespace zezehttp {

namespace {

using namespace std::chrono_literals;

// A port of zero means the default, which is 3340 over plain HTTP and 443 otherwise; any other
// value is used as is, so ZEZEPort 8443 gives 8443 in both modes.
int NodePort(const lantcfg::ZEZENode& node, bool plain_http) {
  if (node.ZEZEPort != 0) return node.ZEZEPort;
  return plain_http ? 3340 : 443;
}

// The host's TCP, resolving a host name within the one family asked for.
asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> HostDial(const util::Context& ctx,
                                                                    const std::string& network,
                                                                    const std::string& address) {
  auto hp = util::SplitHostPort(address);
  if (!hp) co_return hp.error();
  // A literal address is dialed as given, without a lookup, so its family is not checked against
  // network here; DialTargets has already kept each literal to its own family.
  if (util::netip::Addr::Parse(hp->host)) co_return co_await util::DialTCP(ctx, address);
  asio::ip::tcp::resolver resolver(ctx.executor());
  util::CancelScope scope(ctx);
  // Anything but "tcp6" resolves in the IPv4 family, so both "tcp4" and plain "tcp" get IPv4
  // addresses. The scope ties the lookup to ctx.
  auto [ec, results] = co_await resolver.async_resolve(network == "tcp6" ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                                                       hp->host, hp->port, scope.token());
  if (ec || results.empty()) co_return util::Errorf("lookup %s: %s", hp->host, ec ? ec.message() : "no addresses");
  // Only the first resolved endpoint is dialed; if that dial fails, the error is returned without
  // trying the other endpoints.
  const std::string target = util::EndpointString(results.begin()->endpoint());
  co_return co_await util::DialTCP(ctx, target);
}

// Shared by the DialFamily coroutines of one DialNode call and by its waiting loop; the shared_ptr
// keeps it alive for attempts that finish after DialNode has returned. done has the maximum time
// point as its deadline, so it never fires on its own and is cancelled only to wake the waiter.
// winner holds the first connection made, first_error the first failure, and pending the number of
// attempts not yet finished.
struct Race {
  explicit Race(util::Context c) : ctx(std::move(c)), done(ctx.executor(), asio::steady_timer::time_point::max()) {}
  util::Context ctx;
  asio::steady_timer done;
  std::unique_ptr<util::Conn> winner;
  util::Error first_error;
  int pending = 0;
};

asio::awaitable<void> DialFamily(std::shared_ptr<Race> race, DialFunc dial, std::string network, std::string address,
                                 std::chrono::milliseconds delay) {
  // A delayed family waits first. If the race is cancelled or times out meanwhile, the wait ends
  // early and the Done check below skips the dial.
  if (delay.count() > 0) {
    asio::steady_timer wait(race->ctx.executor(), delay);
    util::CancelScope scope(race->ctx);
    co_await wait.async_wait(scope.token());
  }
  // Starts as the context's error, so an attempt whose context is already done reports that error
  // instead of dialing.
  util::Result<std::unique_ptr<util::Conn>> conn = race->ctx.Err();
  if (!race->ctx.Done()) conn = co_await dial(race->ctx, network, address);
  // Only the first success is kept. A later one, such as IPv6 connecting just after IPv4 won, is
  // closed at once and its close error is ignored.
  if (conn.ok() && !race->winner) {
    race->winner = std::move(*conn);
  } else if (conn.ok()) {
    (*conn)->Close().IgnoreError();
  } else if (!race->first_error) {
    race->first_error = conn.error();
  }
  // The count is lowered before the waiter is woken, because the waiter re-checks winner and
  // pending. A winner cancels the race context, which ends the other attempt's wait or dial.
  race->pending--;
  if (race->winner) race->ctx.Cancel();
  race->done.cancel();
}

struct DialTarget {
  bool v6;
  std::string address;
};

// Per family: the node's address for it, else its host name. A set field
// that is no address of its family ("none") disables the family, and so
// does a target that is an address of the other family.
std::vector<DialTarget> DialTargets(const lantcfg::ZEZENode& node, int port) {
  // Example: with IPv4 "none", IPv6 empty, HostName "h.test" and port 443, IPv4 is dropped because
  // its field is set but is no address. IPv6 falls back to the host name and gets "h.test" joined
  // with 443. With both fields empty and HostName "::1", IPv4 is dropped because the literal is
  // IPv6, so only IPv6 is dialed.
  std::vector<DialTarget> out;
  for (bool v6 : {false, true}) {
    const std::string& field = v6 ? node.IPv6 : node.IPv4;
    const std::string& target = field.empty() ? node.HostName : field;
    auto addr = util::netip::Addr::Parse(target);
    if (!field.empty() && !addr) continue;
    if (addr && addr->Is6() != v6) continue;
    out.push_back(DialTarget{v6, util::JoinHostPort(target, std::to_string(port))});
  }
  return out;
}

// Only letters, digits, '-', '.', '_' and ':' pass, so an IPv6 literal is accepted; an empty name
// is rejected.
bool ValidHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == ':';
  });
}

}  // namespace

bool UsePlainHTTP() {
  // Read on the first call only; later changes to the environment are not seen.
  static const bool v = util::EnvBool("LX_DEBUG_USE_ZEZE_HTTP");
  return v;
}

std::string UpgradeURL(const lantcfg::ZEZENode& node, bool plain_http) {
  std::string host = node.HostName;
  const int default_port = plain_http ? 80 : 443;
  if (node.ZEZEPort != 0 && node.ZEZEPort != default_port)
    host = util::JoinHostPort(host, std::to_string(node.ZEZEPort));
  else if (host.find(':') != std::string::npos)
    host = "[" + host + "]";  // an IPv6 literal is bracketed in a URL, port or not
  return util::Sprintf("%s://%s/zeze", plain_http ? "http" : "https", host);
}

std::string RegionTarget(const lantcfg::ZEZERegion& region) {
  return util::Sprintf("region %d (%v)", region.RegionID, region.RegionCode);
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialViaProxy(util::Context ctx,
                                                                        const lantcfg::ZEZENode& node,
                                                                        const lxhttpproxy::ProxyURL& proxy,
                                                                        const DialFunc& dial, bool plain_http,
                                                                        const ProxyDial& settings) {
  // The host name is checked before it is put into the CONNECT target.
  if (!ValidHostName(node.HostName)) co_return util::Errorf("zezehttp: invalid ZEZE node hostname %q", node.HostName);
  const std::string target = util::JoinHostPort(node.HostName, std::to_string(NodePort(node, plain_http)));
  lxhttpproxy::TunnelOptions options;
  // A caller's dial replaces the tunnel's own connection to the proxy, always with network "tcp";
  // without one, the tunnel options keep their default.
  if (dial) {
    options.dial = [dial](const util::Context& c, const std::string& address) { return dial(c, "tcp", address); };
  }
  options.logf = settings.logf;
  options.extra_roots_pem = settings.extra_roots_pem;
  co_return co_await lxhttpproxy::DialThroughProxy(std::move(ctx), proxy, target, options);
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialNode(util::Context parent,
                                                                    const lantcfg::ZEZENode& node,
                                                                    const DialFunc& dial, bool prefer_ipv6,
                                                                    bool plain_http, const ProxyDial* proxy) {
  // With no settings given, an empty ProxyDial is used; its find is empty, so the environment
  // names the proxy.
  static const ProxyDial kEnvironment;
  const ProxyDial& settings = proxy ? *proxy : kEnvironment;
  const bool literal6 = node.HostName.find(':') != std::string::npos;
  // The lookup URL always uses https and no port, whatever plain_http or ZEZEPort say, so the
  // choice of proxy depends on the host name alone.
  const std::string url = "https://" + (literal6 ? "[" + node.HostName + "]" : node.HostName) + "/";
  auto found = settings.find ? settings.find(url) : lxhttpproxy::ProxyFromEnvironment(url);
  // A failed lookup is only logged, and the node is then dialed directly.
  if (!found) settings.logf("proxy settings: %v", found.error());
  // A named proxy takes over the whole dial, so the 1.5 second race below is not used.
  if (found && *found) co_return co_await DialViaProxy(std::move(parent), node, **found, dial, plain_http, settings);

  auto race = std::make_shared<Race>(parent.WithTimeout(1500ms));
  DialFunc dialer = dial ? dial : DialFunc(HostDial);
  const auto targets = DialTargets(node, NodePort(node, plain_http));
  if (targets.empty()) co_return util::Error::New("both IPv4 and IPv6 are explicitly disabled for node");
  // Set before any attempt is spawned, because each attempt lowers it as it finishes.
  race->pending = static_cast<int>(targets.size());
  for (const auto& t : targets) {
    // With prefer_ipv6, IPv4 starts 200 ms late to give IPv6 a head start. IPv6, and IPv4 without
    // the preference, start at once.
    const auto delay = (!t.v6 && prefer_ipv6) ? 200ms : 0ms;
    asio::co_spawn(race->ctx.executor(), DialFamily(race, dialer, t.v6 ? "tcp6" : "tcp4", t.address, delay),
                   asio::detached);
  }
  while (!race->winner && race->pending > 0) co_await race->done.async_wait(util::kAwaitTuple);
  if (race->winner) co_return std::move(race->winner);
  // With no winner, the context's error (the timeout or a cancel) is preferred over the first dial
  // error.
  if (race->ctx.Done()) co_return race->ctx.Err();
  co_return race->first_error;
}

asio::awaitable<util::Result<RegionConn>> DialRegion(util::Context ctx, const lantcfg::ZEZERegion& region,
                                                     const DialFunc& dial, bool prefer_ipv6, bool plain_http,
                                                     const ProxyDial* proxy) {
  if (region.Nodes.empty()) co_return util::Errorf("no nodes for %s", RegionTarget(region));
  util::Error first;
  // Nodes are tried one at a time, each with its own race, and the first error is the one
  // reported.
  for (const auto& node : region.Nodes) {
    if (node.STUNOnly) continue;
    auto conn = co_await DialNode(ctx, node, dial, prefer_ipv6, plain_http, proxy);
    if (conn) co_return RegionConn{std::move(*conn), node};
    if (!first) first = conn.error();
    // Once the caller's context is done, the remaining nodes are not tried.
    if (ctx.Done()) break;
  }
  // When no error was recorded, every node was skipped as STUN-only.
  if (!first) co_return util::Errorf("no non-STUNOnly nodes for %s", RegionTarget(region));
  co_return first;
}

}  // namespace zezehttp
