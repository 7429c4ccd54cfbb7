// Serving the node's own small HTTP services over one connection: HTTP/1.1,
// and (when allowed) HTTP/2 without TLS for clients that open with the
// HTTP/2 connection preface. Each request is handed to one function in the
// version-independent form of peerapi.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ipn/ipnlocal/peerapi.h"
#include "util/conn.h"
#include "util/context.h"

namespace ipnlocal {

using HTTPHandlerFunc = std::function<asio::awaitable<HTTPResponse>(util::Context ctx, HTTPRequest req)>;

struct ServeHTTPOptions {
  bool AllowHTTP2 = false;
  // One request and its answer, then the connection closes.
  bool SingleExchange = false;
  // Larger request bodies are refused (HTTP/1.1: 413 and the end of the connection).
  size_t BodyLimit = 1 << 20;
  // How long a client may take over one request's headers and body, or sit
  // idle between requests (HTTP/2: without a request in progress), before
  // the connection is closed: a slow or silent peer cannot hold it open.
  std::chrono::steady_clock::duration ReadTimeout = std::chrono::seconds(30);
};

// Answers requests on `conn` until it closes, the client is done or `ctx`
// ends; the connection is closed on return.
asio::awaitable<void> ServeHTTPConn(util::Context ctx, std::unique_ptr<util::Conn> conn, HTTPHandlerFunc handler,
                                    ServeHTTPOptions opts = {});

}  // namespace ipnlocal
