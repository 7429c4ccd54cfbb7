/*
 * Routes HTTP requests that may upgrade to the relay protocol. MakeUpgradeHandler wraps the
 * server, context and bootstrap names in a handler that reads the upgrade and zeze-fast-start
 * headers and calls ServeUpgrade. ServeUpgrade answers the latency-check and bootstrap-DNS paths
 * with a plain reply. It refuses non-upgrading requests to the relay path with 426. Otherwise it
 * takes the connection, sends 101 unless fast start was asked for, and hands it to Server::Accept.
 * Returning false leaves both the request and the connection with the caller.
 */
#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "cmd/brimfolio-control/relay/bootstrapdns.h"
#include "cmd/brimfolio-control/relay/relay.h"
#include "util/format.h"

namespace controlserver::relay {

namespace {

constexpr std::string_view kPath = "/zeze";
// Nodes that cannot use UDP time an HTTPS request of this to pick their home region.
constexpr std::string_view kLatencyCheckPath = "/zeze/latency-check";

asio::awaitable<void> Reply(util::Conn& conn, std::string response) {
  co_await asio::async_write(conn, asio::buffer(response), asio::as_tuple(asio::use_awaitable));
}

std::string Response(int status, std::string_view reason, std::string_view body,
                     std::string_view content_type = "text/plain") {
  // Each reply built here is followed by closing the connection, which Connection: close announces
  // to the client.
  return util::Sprintf("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                       status, reason, content_type, body.size(), body);
}

asio::awaitable<bool> ServeUpgrade(std::shared_ptr<Server> server, std::shared_ptr<const BootstrapNames> bootstrap,
                                   util::Context ctx, std::string method, std::string target, std::string upgrade,
                                   bool fast_start, std::unique_ptr<util::Conn>& conn) {
  // The query string is dropped only for matching; AnswerBootstrapDNS still receives the full
  // target with its query.
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  if (path == kLatencyCheckPath || path == kBootstrapDNSPath) {
    // The latency check needs only an empty 200; the bootstrap-DNS branch replaces it with a JSON
    // body.
    std::string answer = Response(200, "OK", "");
    if (path == kBootstrapDNSPath) {
      std::string body = co_await AnswerBootstrapDNS(ctx, *bootstrap, target);
      answer = Response(200, "OK", body, "application/json");
    }
    co_await Reply(*conn, std::move(answer));
    // Close errors are ignored; true tells the caller the request was served and the connection is
    // used up.
    conn->Close().IgnoreError();
    co_return true;
  }
  // Any other path returns false with conn untouched, so the caller can serve it.
  if (path != kPath) co_return false;
  // From here conn is null in the caller, and every branch below returns true.
  std::shared_ptr<util::Conn> taken(std::move(conn));
  // For example, a POST or an "Upgrade: websocket" to /zeze gets 426; the token itself is compared
  // case-insensitively.
  if (method != "GET" || !boost::iequals(upgrade, "zeze")) {
    std::string refusal = Response(426, "Upgrade Required", "relay connections must upgrade to ZEZE\n");
    co_await Reply(*taken, std::move(refusal));
    taken->Close().IgnoreError();
    co_return true;
  }
  // A fast-start client read our key from the TLS handshake and expects
  // the relay's frames at once, without the 101 response.
  if (!fast_start) {
    static constexpr std::string_view kSwitching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: ZEZE\r\nConnection: Upgrade\r\n\r\n";
    auto [ec, n] = co_await asio::async_write(*taken, asio::buffer(kSwitching), asio::as_tuple(asio::use_awaitable));
    // If the 101 cannot be written the connection is dropped before it reaches the relay server.
    if (ec) {
      taken->Close().IgnoreError();
      co_return true;
    }
  }
  co_await server->Accept(ctx, std::move(taken), fast_start);
  co_return true;
}

}  // namespace

UpgradeHandler MakeUpgradeHandler(std::shared_ptr<Server> server, util::Context ctx, BootstrapNames bootstrap) {
  // The names are stored once behind a shared pointer so each handler call shares them instead of
  // copying.
  auto names = std::make_shared<const BootstrapNames>(std::move(bootstrap));
  return [server, names, ctx](const std::string& method, const std::string& target, const http2::Headers& headers,
                              std::unique_ptr<util::Conn>& conn) {
    // Only the exact header value "1" selects fast start; a missing or other value means the 101
    // response is sent.
    const bool fast_start = http2::HeaderValue(headers, "zeze-fast-start") == "1";
    return ServeUpgrade(server, names, ctx, method, target, http2::HeaderValue(headers, "upgrade"), fast_start, conn);
  };
}

}  // namespace controlserver::relay
