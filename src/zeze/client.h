// One established relay connection as seen by a node: the handshake, the
// sending of packets and control frames, and one receiver that gets the
// server's messages. The client never reconnects and never closes the
// connection; its owner does both.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "types/key/node.h"
#include "util/conn.h"
#include "util/errors.h"
#include "util/logger.h"
#include "zeze/frame.h"
#include "zeze/ratelimit.h"
#include "zeze/stream.h"

namespace zeze {

struct ClientOptions {
  std::string MeshKey;
  std::optional<key::NodePublic> ServerPublicKey;  // known in advance: no greeting is read
  bool CanAckPings = false;
  bool IsProber = false;
  std::string AppName;
  std::function<TokenBucket::Clock::time_point()> Clock;  // tests only
};
using ClientOpt = std::function<void(ClientOptions&)>;

ClientOpt MeshKey(std::string mesh_key);
ClientOpt ServerPublicKey(key::NodePublic server);
ClientOpt CanAckPings(bool v);
ClientOpt IsProber(bool v);
ClientOpt AppName(std::string name);

class Client {
 public:
  // Runs the handshake on `conn`, which the caller has already upgraded.
  static asio::awaitable<util::Result<std::unique_ptr<Client>>> New(key::NodePrivate private_key,
                                                                   std::shared_ptr<util::Conn> conn, util::Logf logf,
                                                                   std::vector<ClientOpt> opts);

  const key::NodePublic& ServerKey() const { return server_key_; }
  key::NodePublic PublicKey() const { return public_key_; }

  // Sends `packet` to the node with key `dst`. Under the server's rate
  // limit a packet the bucket cannot cover is dropped and reported as sent.
  asio::awaitable<util::Error> Send(const key::NodePublic& dst, std::span<const uint8_t> packet);
  // Sends several packets in one write, in order.
  using Outgoing = std::pair<key::NodePublic, std::span<const uint8_t>>;
  asio::awaitable<util::Error> SendBatch(std::span<const Outgoing> packets);
  asio::awaitable<util::Error> NotePreferred(bool preferred);
  asio::awaitable<util::Error> WatchConnectionChanges();
  asio::awaitable<util::Error> SendPing(const PingData& data);
  asio::awaitable<util::Error> SendPong(const PingData& data);

  // The next message; only one task may receive at a time, and packet data
  // stays valid until the next receive. The first error is returned for good.
  asio::awaitable<util::Result<ReceivedMessage>> Recv(std::chrono::steady_clock::duration timeout);

  // The connection's local "ip:port", or the stored receive error.
  util::Result<std::string> LocalAddr() const;
  // The first receive error, if any.
  util::Error ReadErr() const { return read_err_; }

 private:
  Client(key::NodePrivate private_key, std::shared_ptr<util::Conn> conn, util::Logf logf, ClientOptions opts);
  asio::awaitable<util::Error> SendPingOrPong(FrameType type, const PingData& data);
  TokenBucket::Clock::time_point Now() const;

  key::NodePrivate private_key_;
  key::NodePublic public_key_;
  key::NodePublic server_key_;
  std::shared_ptr<util::Conn> conn_;
  util::Logf logf_;
  ClientOptions opts_;
  FrameReader reader_;
  FrameWriter writer_;
  std::optional<TokenBucket> rate_;
  util::Error read_err_;
};

}  // namespace zeze
