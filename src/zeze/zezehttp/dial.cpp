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
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "util/context.h"
#include "util/envknob.h"
#include "util/format.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "net/tlsdial/tlsdial.h"
#include "util/netip/netip.h"
#include "util/prefixconn.h"

namespace zezehttp {

namespace {

using namespace std::chrono_literals;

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
  if (util::netip::Addr::Parse(hp->host)) co_return co_await util::DialTCP(ctx, address);
  asio::ip::tcp::resolver resolver(ctx.executor());
  util::CancelScope scope(ctx);
  auto [ec, results] = co_await resolver.async_resolve(network == "tcp6" ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                                                       hp->host, hp->port, scope.token());
  if (ec || results.empty()) co_return util::Errorf("lookup %s: %s", hp->host, ec ? ec.message() : "no addresses");
  const std::string target = util::EndpointString(results.begin()->endpoint());
  co_return co_await util::DialTCP(ctx, target);
}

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
  if (delay.count() > 0) {
    asio::steady_timer wait(race->ctx.executor(), delay);
    util::CancelScope scope(race->ctx);
    co_await wait.async_wait(scope.token());
  }
  util::Result<std::unique_ptr<util::Conn>> conn = race->ctx.Err();
  if (!race->ctx.Done()) conn = co_await dial(race->ctx, network, address);
  if (conn.ok() && !race->winner) {
    race->winner = std::move(*conn);
  } else if (conn.ok()) {
    (*conn)->Close().IgnoreError();
  } else if (!race->first_error) {
    race->first_error = conn.error();
  }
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

bool ValidHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == ':';
  });
}

}  // namespace

bool UsePlainHTTP() {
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
  namespace http = boost::beast::http;
  if (!ValidHostName(node.HostName)) co_return util::Errorf("zezehttp: invalid ZEZE node hostname %q", node.HostName);
  const std::string target = util::JoinHostPort(node.HostName, std::to_string(NodePort(node, plain_http)));

  util::Result<std::unique_ptr<util::Conn>> conn = util::Error();
  if (dial) conn = co_await dial(ctx, "tcp", proxy.Address());
  else conn = co_await util::DialTCP(ctx, proxy.Address());
  if (!conn) co_return util::Errorf("dial proxy %s: %v", proxy.Redacted(), conn.error());
  if (proxy.scheme == "https") {
    tlsdial::Config config;
    config.ServerName = proxy.host;
    config.ExtraRootsPEM = settings.extra_roots_pem;
    auto tls = co_await tlsdial::Client(ctx, std::move(*conn), std::move(config));
    if (!tls) co_return util::Errorf("proxy %s: %v", proxy.Redacted(), tls.error());
    conn = std::move(*tls);
  }
  std::unique_ptr<util::Conn> c = std::move(*conn);
  auto abort = ctx.OnDone([raw = c.get()] { raw->Close().IgnoreError(); });

  std::string auth;
  if (auto h = lxhttpproxy::GetAuthHeader(proxy); !h) {
    settings.logf("error getting proxy auth header for %v: %v", proxy.Redacted(), h.error());
  } else if (!h->empty()) {
    auth = util::Sprintf("Proxy-Authorization: %s\r\n", *h);
  }
  const std::string request = util::Sprintf("CONNECT %s HTTP/1.1\r\nHost: %s\r\n%s\r\n", target, target, auth);
  auto [wec, wn] = co_await asio::async_write(*c, asio::buffer(request), util::kAwaitTuple);
  if (wec) {
    c->Close().IgnoreError();
    co_return util::Errorf("proxy %s: %s", proxy.Redacted(), wec.message());
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a successful CONNECT has no body; the tunnel follows the header
  auto [rec, rn] = co_await http::async_read_header(*c, buf, parser, util::kAwaitTuple);
  if (rec) {
    c->Close().IgnoreError();
    if (ctx.Done()) co_return ctx.Err();
    co_return util::Errorf("proxy %s: reading CONNECT response: %s", proxy.Redacted(), rec.message());
  }
  const auto& res = parser.get();
  const std::string status = util::Sprintf("%d %s", res.result_int(), std::string(res.reason()));
  settings.logf("CONNECT dial to %s: %v", target, status);
  if (res.result_int() != 200) {
    c->Close().IgnoreError();
    co_return util::Errorf("invalid response status from HTTP proxy %s on CONNECT to %s: %v", proxy.Redacted(), target,
                           status);
  }
  std::string ahead(static_cast<const char*>(buf.data().data()), buf.size());
  if (ahead.empty()) co_return std::move(c);
  co_return std::unique_ptr<util::Conn>(std::make_unique<util::PrefixedConn>(std::move(ahead), std::move(c)));
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialNode(util::Context parent,
                                                                    const lantcfg::ZEZENode& node,
                                                                    const DialFunc& dial, bool prefer_ipv6,
                                                                    bool plain_http, const ProxyDial* proxy) {
  static const ProxyDial kEnvironment;
  const ProxyDial& settings = proxy ? *proxy : kEnvironment;
  const bool literal6 = node.HostName.find(':') != std::string::npos;
  const std::string url = "https://" + (literal6 ? "[" + node.HostName + "]" : node.HostName) + "/";
  auto found = settings.find ? settings.find(url) : lxhttpproxy::ProxyFromEnvironment(url);
  if (!found) settings.logf("proxy settings: %v", found.error());
  if (found && *found) co_return co_await DialViaProxy(std::move(parent), node, **found, dial, plain_http, settings);

  auto race = std::make_shared<Race>(parent.WithTimeout(1500ms));
  DialFunc dialer = dial ? dial : DialFunc(HostDial);
  const auto targets = DialTargets(node, NodePort(node, plain_http));
  if (targets.empty()) co_return util::Error::New("both IPv4 and IPv6 are explicitly disabled for node");
  race->pending = static_cast<int>(targets.size());
  for (const auto& t : targets) {
    const auto delay = (!t.v6 && prefer_ipv6) ? 200ms : 0ms;
    asio::co_spawn(race->ctx.executor(), DialFamily(race, dialer, t.v6 ? "tcp6" : "tcp4", t.address, delay),
                   asio::detached);
  }
  while (!race->winner && race->pending > 0) co_await race->done.async_wait(util::kAwaitTuple);
  if (race->winner) co_return std::move(race->winner);
  if (race->ctx.Done()) co_return race->ctx.Err();
  co_return race->first_error;
}

asio::awaitable<util::Result<RegionConn>> DialRegion(util::Context ctx, const lantcfg::ZEZERegion& region,
                                                     const DialFunc& dial, bool prefer_ipv6, bool plain_http,
                                                     const ProxyDial* proxy) {
  if (region.Nodes.empty()) co_return util::Errorf("no nodes for %s", RegionTarget(region));
  util::Error first;
  for (const auto& node : region.Nodes) {
    if (node.STUNOnly) continue;
    auto conn = co_await DialNode(ctx, node, dial, prefer_ipv6, plain_http, proxy);
    if (conn) co_return RegionConn{std::move(*conn), node};
    if (!first) first = conn.error();
    if (ctx.Done()) break;
  }
  if (!first) co_return util::Errorf("no non-STUNOnly nodes for %s", RegionTarget(region));
  co_return first;
}

}  // namespace zezehttp
