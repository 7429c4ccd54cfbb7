/*
 * Serves the local status page as one UpgradeHandler in a chain. A request whose path is not
 * "/status" goes on to the next handler. One that matches is answered here with a single HTTP/1.1
 * response, and then the connection is closed. FromLoopback decides access from the peer address,
 * StatusJSON builds the body from Registry::Status(), and NewStatusHandler wraps Serve in the
 * handler type the server expects.
 */
#include "cmd/brimfolio-control/status.h"

#include <algorithm>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "util/hostport.h"
#include "util/json.h"

namespace controlserver {

namespace {

namespace http = boost::beast::http;

// Whether the connection comes from this host's loopback interface.
bool FromLoopback(const util::Conn& conn) {
  // A remote address that cannot be split or parsed counts as not loopback, so the request gets
  // 403.
  auto hp = util::SplitHostPort(conn.RemoteAddr());
  if (!hp) return false;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(hp->host, ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.is_loopback();
}

asio::awaitable<bool> Serve(std::shared_ptr<Registry> registry, UpgradeHandler next, std::string method,
                            std::string target, http2::Headers headers, std::unique_ptr<util::Conn>& conn) {
  // Origin-form parsing separates any query, so "/status?x=1" still matches, while "/status/" or
  // an unparsable target goes to `next`.
  auto url = boost::urls::parse_origin_form(target);
  if (!url || url->path() != "/status") {
    if (next) co_return co_await next(method, target, headers, conn);
    // false tells the caller that no handler took the request.
    co_return false;
  }
  http::response<http::string_body> res{http::status::ok, 11};
  res.set(http::field::server, "brimfolio-control");
  // The peer check comes before the method check, so a remote client gets 403 whatever its method.
  if (!FromLoopback(*conn)) {
    res.result(http::status::forbidden);
    res.set(http::field::content_type, "text/plain");
    res.body() = "the status page answers only connections from this host\n";
  } else if (method == "GET" || method == "HEAD") {
    res.set(http::field::content_type, "application/json");
    res.body() = StatusJSON(*registry) + "\n";
  } else {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.set(http::field::content_type, "text/plain");
    res.body() = "method not allowed\n";
  }
  // Every answer closes the connection, and the response says so.
  res.keep_alive(false);
  res.prepare_payload();
  // HEAD gets the same status and headers, including the Content-Length the full body would have
  // had, but no body.
  if (method == "HEAD") {
    http::response<http::empty_body> head{res.result(), 11};
    for (const auto& f : res) head.set(f.name_string(), f.value());
    co_await http::async_write(*conn, head, asio::as_tuple(asio::use_awaitable));
  } else {
    co_await http::async_write(*conn, res, asio::as_tuple(asio::use_awaitable));
  }
  // true tells the caller the request was handled here, whatever the write or close gave.
  conn->Close().IgnoreError();
  co_return true;
}

}  // namespace

std::string StatusJSON(const Registry& registry) {
  auto nodes = registry.Status();
  // Sorting by ID keeps the output order the same whatever order the registry returns.
  std::sort(nodes.begin(), nodes.end(), [](const auto& a, const auto& b) { return a.node.ID < b.node.ID; });
  util::json::Writer w;
  w.BeginObject().Key("nodes").BeginArray();
  for (const auto& s : nodes) {
    const lantcfg::Node& n = s.node;
    w.BeginObject();
    w.Key("id").Int(n.ID).Key("stable_id").String(n.StableID).Key("name").String(n.Name);
    // A node without Hostinfo gets empty strings for hostname and os; online is false when
    // unknown, and last_seen is null when the node was never seen.
    w.Key("hostname").String(n.Hostinfo ? n.Hostinfo->Hostname : "");
    w.Key("os").String(n.Hostinfo ? n.Hostinfo->OS : "");
    w.Key("addresses").BeginArray();
    // Only the address of each prefix is written, without its length.
    for (const auto& a : n.Addresses) w.String(a.addr().String());
    w.EndArray();
    w.Key("wireguard_only").Bool(n.IsWireGuardOnly);
    w.Key("ephemeral").Bool(s.ephemeral);
    w.Key("online").Bool(n.Online.value_or(false));
    w.Key("last_seen");
    if (n.LastSeen) {
      w.Time(*n.LastSeen);
    } else {
      w.Null();
    }
    w.Key("expired").Bool(n.Expired);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

UpgradeHandler NewStatusHandler(std::shared_ptr<Registry> registry, UpgradeHandler next) {
  return [registry, next](const std::string& method, const std::string& target, const http2::Headers& headers,
                          std::unique_ptr<util::Conn>& conn) -> asio::awaitable<bool> {
    return Serve(registry, next, method, target, headers, conn);
  };
}

}  // namespace controlserver
