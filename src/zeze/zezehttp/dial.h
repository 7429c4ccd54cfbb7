// Reaching a relay region's node: the node order, the IPv4/IPv6 race and the
// URL of the upgrade. Shared by the region client and the network check.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lantcfg/zezemap.h"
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

// Tries the region's nodes in order, skipping STUN-only ones; the first that
// connects wins.
asio::awaitable<util::Result<RegionConn>> DialRegion(util::Context ctx, const lantcfg::ZEZERegion& region,
                                                     const DialFunc& dial, bool prefer_ipv6, bool plain_http);
// Races IPv4 and IPv6 for one node within 1.5 seconds.
asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialNode(util::Context ctx, const lantcfg::ZEZENode& node,
                                                                    const DialFunc& dial, bool prefer_ipv6, bool plain_http);

}  // namespace zezehttp
