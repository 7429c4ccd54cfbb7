// What a program embedding a mesh node asks of it: bring it up, listen and
// dial on the mesh, read its status, shut it down. The front end depends on
// this interface alone, so it runs the same over the real node and over the
// loopback node of its tests.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ipn/ipnstate/ipnstate.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/netip/netip.h"

namespace lxnet {

namespace asio = boost::asio;

// Reads the node's status snapshot through its in-process local API.
class StatusClient {
 public:
  virtual ~StatusClient() = default;
  // The full snapshot, peers included.
  virtual asio::awaitable<util::Result<ipnstate::Status>> Status(util::Context ctx) = 0;
};

class Node {
 public:
  virtual ~Node() = default;

  // Starts the node if needed and waits until it runs; the snapshot then
  // carries at least one mesh address. Errors begin "lxnet.Up: ".
  virtual asio::awaitable<util::Result<ipnstate::Status>> Up(util::Context ctx) = 0;

  // A listener for connections that peers open to this node. `network` is
  // "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6" or empty; `address` is
  // "host:port" where an empty host means every mesh address of this node.
  virtual asio::awaitable<util::Result<std::unique_ptr<util::Listener>>> Listen(std::string network,
                                                                                 std::string address) = 0;

  // A connection to `address` ("host:port"; the host a mesh address, a mesh
  // name or any other name), waiting within `ctx` until the node runs.
  virtual asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dial(util::Context ctx, std::string network,
                                                                          std::string address) = 0;

  // The mesh address of the node a name stands for (host name, DNS name or
  // its first label; the node's peer index decides between several), for
  // connect rules. Nothing when no node of the current map has the name.
  virtual std::optional<util::netip::Addr> LookupPeer(std::string_view name) = 0;

  // The status client, or the node's start error.
  virtual util::Result<std::shared_ptr<StatusClient>> LocalClient() = 0;

  // Shuts everything down once, closing every mesh listener; a second call
  // returns "lxnet: use of closed network connection".
  virtual util::Error Close() = 0;
};

}  // namespace lxnet
