// The control server's built-in relay: nodes that cannot reach each other
// directly send packets here, addressed by node key, and the relay hands each
// packet to the connection of that key. Connections arrive as HTTP upgrades
// of "/zeze" through the front door.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "cmd/brimfolio-control/relay/bootstrapdns.h"
#include "cmd/brimfolio-control/server.h"
#include "types/key/node.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/logger.h"

namespace controlserver::relay {

namespace asio = boost::asio;

struct Options {
  key::NodePrivate PrivateKey;  // the relay's own node key
  util::Logf Logf;
  // When set, only clients whose node key it accepts may connect.
  std::function<bool(const key::NodePublic&)> AllowClient;
  // The same for a check that takes a while (a relay apart from its control
  // server asks that server); both must accept when both are set.
  std::function<asio::awaitable<bool>(key::NodePublic)> AdmitClient;
  // Clients presenting this key may watch who connects and leaves; without
  // one nobody may.
  std::string MeshKey;
  std::chrono::steady_clock::duration KeepAlive = std::chrono::seconds(60);
  std::chrono::steady_clock::duration HandshakeTimeout = std::chrono::seconds(10);
  // A client that leaves a write to it unfinished this long has stopped
  // reading and is dropped.
  std::chrono::steady_clock::duration WriteTimeout = std::chrono::seconds(10);
  // The send limit asked of every client in its server information, and
  // enforced here: packets beyond it are dropped. Zero: no limit.
  uint64_t RateBytesPerSecond = 0;
  uint64_t RateBurst = 0;
};

// What the relay has done, for tests and the status page.
struct Stats {
  uint64_t packets_forwarded = 0;
  uint64_t packets_dropped_rate = 0;   // over the sender's send limit
  uint64_t packets_dropped_queue = 0;  // the receiver's backlog was full
  uint64_t clients_dropped = 0;        // broke the protocol or stopped reading
  uint64_t handshakes_failed = 0;      // no valid client information in time
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  key::NodePublic PublicKey() const;
  // Serves one connection already switched to the relay protocol, until the
  // client leaves, breaks the protocol or `ctx` ends. With `fast_start` the
  // client knows the relay's key from its TLS handshake and no greeting is
  // sent.
  asio::awaitable<void> Accept(util::Context ctx, std::shared_ptr<util::Conn> conn, bool fast_start = false);
  // Closes every client connection.
  void CloseAll();
  size_t ClientCount() const;
  Stats GetStats() const;

  struct ClientConn;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The front door's hook for "GET /zeze" with "Upgrade: ZEZE": answers 101
// (nothing when the client asks for a fast start with "Zeze-Fast-Start: 1")
// and serves the connection on `server` until `ctx` ends. It also answers
// the latency check and bootstrap lookups for the names in `bootstrap`.
UpgradeHandler MakeUpgradeHandler(std::shared_ptr<Server> server, util::Context ctx, BootstrapNames bootstrap = {});

}  // namespace controlserver::relay
