// Reaching a relay region's node: the node order, the IPv4/IPv6 race and the
// URL of the upgrade. Shared by the region client and the network check.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lantcfg/zezemap.h"
#include "net/lxhttpproxy/lxhttpproxy.h"
#include "util/logger.h"
#include "util/conn.h"
#include "util/context.h"
#include "zeze/zezehttp/client.h"

namespace zezehttp {

// Whether the environment asks for the relay over plain HTTP (debugging).
bool UsePlainHTTP();
// "https://host[:port]/zeze" for `node`.
std::string UpgradeURL(const lantcfg::ZEZENode& node, bool plain_http);
// "region %d (%v)".
std::string RegionTarget(const lantcfg::ZEZERegion& region);

// How nodes are reached through an HTTP proxy.
struct ProxyDial {
  // The proxy for a request URL; empty: the proxy environment variables.
  lxhttpproxy::ProxyFunc find;
  util::Logf logf;  // the caller's, with its prefix
  std::string extra_roots_pem;  // for a proxy spoken to over TLS
};

// Tries the region's nodes in order, skipping STUN-only ones; the first that
// connects wins.
asio::awaitable<util::Result<RegionConn>> DialRegion(util::Context ctx, const lantcfg::ZEZERegion& region,
                                                     const DialFunc& dial, bool prefer_ipv6, bool plain_http,
                                                     const ProxyDial* proxy = nullptr);
// Goes through the proxy the settings name for "https://" + the node's host
// + "/" (a CONNECT tunnel); otherwise races IPv4 and IPv6 for the node
// within 1.5 seconds. Without `proxy` the environment names the proxy.
asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialNode(util::Context ctx, const lantcfg::ZEZENode& node,
                                                                    const DialFunc& dial, bool prefer_ipv6, bool plain_http,
                                                                    const ProxyDial* proxy = nullptr);
// Opens a CONNECT tunnel through `proxy` to the node's host and relay port.
asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialViaProxy(util::Context ctx,
                                                                        const lantcfg::ZEZENode& node,
                                                                        const lxhttpproxy::ProxyURL& proxy,
                                                                        const DialFunc& dial, bool plain_http,
                                                                        const ProxyDial& settings);

}  // namespace zezehttp
