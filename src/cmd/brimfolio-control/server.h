// The control server's front door: plain HTTP/1.1 (or HTTPS) connections that
// ask for the server's key, or upgrade to the encrypted control channel, over
// which HTTP/2 requests are routed to the server's handlers.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "cmd/brimfolio-control/connlimit.h"
#include "lantcfg/types.h"
#include "net/tlsdial/server.h"
#include "types/key/machine.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/http2/http2.h"
#include "util/logger.h"

namespace controlserver {

namespace asio = boost::asio;

// Answers one request on an established control channel; `machine` is the
// client's machine key, proven by the channel's handshake.
using NoiseHandler =
    std::function<asio::awaitable<void>(std::shared_ptr<http2::ServerStream> stream, key::MachinePublic machine)>;

// Answers a plain HTTP request the front door does not know itself (the
// relay's upgrade, later); returns false when it does not know it either.
using UpgradeHandler = std::function<asio::awaitable<bool>(
    const std::string& method, const std::string& target, const http2::Headers& headers,
    std::unique_ptr<util::Conn>& conn)>;

// A plain HTTP request with its whole body, and the answer to it.
struct PlainRequest {
  std::string method, target;
  http2::Headers headers;
  std::string body;
};
struct PlainResponse {
  int status = 200;
  std::string body;
  http2::Headers headers;  // besides Content-Type text/plain
};
// Answers a request the front door does not know itself; nothing when it
// does not know it either.
using PlainHandler = std::function<asio::awaitable<std::optional<PlainResponse>>(const PlainRequest& req)>;

// Request bodies the front door reads at most; a longer one gets 413.
inline constexpr size_t kMaxPlainBody = 1 << 20;

struct Options {
  key::MachinePrivate MachineKey;  // the Noise static key
  util::Logf Logf;
  // None: the door serves `OtherUpgrade` alone, no control protocol.
  controlserver::NoiseHandler NoiseHandler;
  UpgradeHandler OtherUpgrade;
  // Asked before OtherUpgrade.
  PlainHandler Plain;
  // Handshakes of other protocol versions are refused before the upgrade.
  uint16_t MinProtocolVersion = 0;
  uint16_t MaxProtocolVersion = lantcfg::kCurrentCapabilityVersion;
  // JSON sent first on every new channel as its early payload; none when empty.
  std::string EarlyPayload;
  // When set, every connection speaks TLS with this certificate first.
  std::shared_ptr<tlsdial::ServerConfig> TLS;
  // With `TLS`: connections that open with plain HTTP are served as well,
  // told apart by their first byte.
  bool PlainToo = false;
  // How long a request's head and body may take to arrive, and how long a
  // kept-alive connection may sit idle; the connection is closed after it.
  std::chrono::steady_clock::duration RequestReadTimeout = std::chrono::seconds(30);
  // How long an established control channel may go without a request in
  // progress before it is closed. A node's map poll is a request that stays
  // open (with keep-alives every 50 seconds), so only channels between polls
  // or never used count as idle; a node whose channel was closed dials anew.
  // Well above the 120 seconds of silence after which a node gives up on a poll.
  std::chrono::steady_clock::duration ChannelIdleTimeout = std::chrono::minutes(3);
  // Connections served at once, in all and from one source address; more
  // are closed as soon as they are accepted. Zero: no cap.
  size_t MaxConnections = kDefaultMaxConnections;
  size_t MaxConnectionsPerAddress = kDefaultMaxConnectionsPerAddress;
};

// Connections keep the options alive, so the door may go before they end.
class FrontDoor {
 public:
  explicit FrontDoor(Options options)
      : opts_(std::make_shared<const Options>(std::move(options))),
        limiter_(std::make_shared<ConnLimiter>(opts_->MaxConnections, opts_->MaxConnectionsPerAddress)) {}
  // Serves one client connection until it closes or `ctx` ends; `slot`,
  // when given, is the connection's place under the caps.
  asio::awaitable<void> ServeConn(util::Context ctx, std::unique_ptr<util::Conn> conn,
                                  ConnLimiter::Slot* slot = nullptr);
  // Accepts connections on `listener` until `ctx` ends (nil) or the
  // listener fails for good (its error). Temporary accept errors, such as
  // running out of descriptors, are logged and retried after a pause.
  asio::awaitable<util::Error> Serve(util::Context ctx, util::Listener& listener);

 private:
  asio::awaitable<void> ServeHeld(util::Context ctx, std::unique_ptr<util::Conn> conn, ConnLimiter::Slot slot);

  std::shared_ptr<const Options> opts_;
  std::shared_ptr<ConnLimiter> limiter_;
};

}  // namespace controlserver
