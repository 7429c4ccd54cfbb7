// A TCP tunnel through an HTTP proxy: the proxy is asked to CONNECT to a
// host and port, and the connection it answers on carries the caller's own
// protocol from then on.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "net/lxhttpproxy/lxhttpproxy.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/logger.h"

namespace lxhttpproxy {

// Opens a TCP connection to "host:port" on the host's own network.
using DialFunc = std::function<boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>>(
    const util::Context& ctx, const std::string& address)>;

struct TunnelOptions {
  DialFunc dial;                // empty: the host's TCP
  util::Logf logf;              // the caller's, with its prefix
  std::string extra_roots_pem;  // further roots for a proxy spoken to over TLS
};

// Connects to `proxy` (over TLS for an "https" proxy), sends
// "CONNECT target" with the proxy's authorisation, and returns the tunnel to
// `target` ("host:port"). Every error names the proxy without its
// credentials; a proxy that refuses carries its status line.
boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialThroughProxy(util::Context ctx,
                                                                                  const ProxyURL& proxy,
                                                                                  const std::string& target,
                                                                                  const TunnelOptions& options);

}  // namespace lxhttpproxy
