// Port forwarding: the accept loops of the serve and connect rules, the
// handlers that connect each accepted connection to its other side, peer-name
// resolution and the byte pipe between the two.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "lxnet/node.h"
#include "net-helper/events.h"
#include "util/conn.h"
#include "util/context.h"

namespace nethelper {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kInboundDialTimeout{5};
inline constexpr std::chrono::seconds kOutboundTimeout{15};

// A rule's value split at its first "=": "8080=127.0.0.1:80" gives
// {"8080", "127.0.0.1:80"}; false when there is no "=".
bool splitRule(std::string_view value, std::string& left, std::string& right);

using ConnHandler = std::function<asio::awaitable<void>(std::unique_ptr<util::Conn>)>;

// How often an accept loop reports errors that pass by themselves.
inline constexpr std::chrono::seconds kAcceptReportInterval{10};

// Accepts until the listener fails, running `handler` on each connection in a
// task of its own. A watcher closes the listener when `ctx` ends; that end
// (or any closed listener) returns quietly. Errors that pass (too many open
// files and the like) are reported now and then and retried after a pause;
// any other accept error is reported and ends the loop.
// The handler must not rely on state that dies with the loop.
asio::awaitable<void> acceptLoop(util::Context ctx, std::shared_ptr<util::Listener> listener, ConnHandler handler,
                                 EventWriter events);

// The dial target for "PEER:PORT": a peer named by host name, DNS name or the
// first label of its DNS name becomes its mesh address (the node's peer
// index decides between several); anything else is returned unchanged.
std::string resolvePeer(lxnet::Node& node, const std::string& peerPort);

// Copies both ways, passing each end of stream on as a half-close and a broken
// side on as a reset, until both directions are done; then closes `first` and
// `second`.
asio::awaitable<void> pipe(std::unique_ptr<util::Conn> first, std::unique_ptr<util::Conn> second);

// A connection from the mesh (serve rule): connect to `target` on the host.
asio::awaitable<void> handleInbound(EventWriter events, std::string target, std::unique_ptr<util::Conn> mesh);

// A local connection (connect rule): resolve `peer` and dial it through the node.
asio::awaitable<void> handleOutbound(util::Context runCtx, std::shared_ptr<lxnet::Node> node, EventWriter events,
                                     std::string peer, std::unique_ptr<util::Conn> local);

}  // namespace nethelper
