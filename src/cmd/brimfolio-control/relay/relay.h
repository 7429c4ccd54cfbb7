// The control server's built-in relay: nodes that cannot reach each other
// directly send packets here, addressed by node key, and the relay hands each
// packet to the connection of that key. Connections arrive as HTTP upgrades
// of "/zeze" through the front door.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "cmd/brimfolio-control/server.h"
#include "types/key/node.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/logger.h"

namespace controlserver::relay {

namespace asio = boost::asio;

struct Options {
  key::NodePrivate private_key;  // the relay's own node key
  util::Logf logf;
  // When set, only clients whose node key it accepts may connect.
  std::function<bool(const key::NodePublic&)> allow_client;
  // Clients presenting this key may watch who connects and leaves; without
  // one nobody may.
  std::string mesh_key;
  std::chrono::steady_clock::duration keep_alive = std::chrono::seconds(60);
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
};

class Server {
 public:
  explicit Server(Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  key::NodePublic PublicKey() const;
  // Serves one connection already switched to the relay protocol, until the
  // client leaves, breaks the protocol or `ctx` ends.
  asio::awaitable<void> Accept(util::Context ctx, std::shared_ptr<util::Conn> conn);
  // Closes every client connection.
  void CloseAll();
  size_t ClientCount() const;

  struct ClientConn;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The front door's hook for "GET /zeze" with "Upgrade: ZEZE": answers 101
// and serves the connection on `server` until `ctx` ends.
UpgradeHandler MakeUpgradeHandler(std::shared_ptr<Server> server, util::Context ctx);

}  // namespace controlserver::relay
