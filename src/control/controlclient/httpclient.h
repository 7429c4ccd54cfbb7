// A small HTTP/1.1 client for the few plain requests of the control client
// (the key fetch and pings outside the control channel): one connection per
// request through the node's dialer (or the host's proxy), TLS for "https"
// URLs.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/controlhttp/controlhttp.h"
#include "health/tracker.h"
#include "net/lxhttpproxy/connect.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/http2/http2.h"

namespace controlclient {

struct HttpResponse {
  int status = 0;
  std::string reason;  // "Not Found"
  http2::Headers headers;
  std::string body;
  // "404 Not Found"
  std::string StatusText() const;
};

struct HttpClient {
  controlhttp::DialFunc dial;     // empty: the host's TCP
  // The proxy for a URL; empty: the host's proxy settings. Requests go
  // through a CONNECT tunnel whatever their scheme, as the control
  // connection's do.
  lxhttpproxy::ProxyFunc proxy_for;
  std::string extra_roots_pem;    // further trusted authorities for TLS
  bool insecure_tls_for_tests = false;
  util::Logf logf;          // told of certificates that cannot be trusted
  health::Tracker health_tracker;  // told whether each server's certificate is trusted
  std::string user_agent = "brimfolio-net";  // empty: no User-Agent header

  // Sends one request to an "http" or "https" URL and reads the answer, its
  // body up to `body_limit` bytes (a longer body fails).
  boost::asio::awaitable<util::Result<HttpResponse>> Do(const util::Context& ctx, std::string method, std::string url,
                                                        std::string body = {}, http2::Headers headers = {},
                                                        size_t body_limit = 1 << 20) const;
};

}  // namespace controlclient
