// What the relay tests of the built control server do as nodes: log in with
// a control client to learn their keys and the relay map, then talk through
// a relay region with relay clients of their own, all on one test loop.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "control/controlclient/auto.h"
#include "lantcfg/zezemap.h"
#include "types/key/node.h"
#include "util/errors.h"
#include "util/logger.h"
#include "zeze/zezehttp/client.h"

namespace relaytest {

namespace asio = boost::asio;

// A control client and what it last heard.
struct RegisteredNode : controlclient::Observer {
  std::shared_ptr<const netmap::NetworkMap> map;
  key::NodePrivate nodeKey;
  std::shared_ptr<controlclient::Auto> client;

  void SetControlClientStatus(controlclient::Client*, const controlclient::Status& s) override;
  bool Registered() const { return map && map->ZEZEMap && !nodeKey.IsZero(); }
};

struct LoginOptions {
  std::string url = {}, authKey = {};
  std::string extraRootsPEM = {};  // authorities to trust beside the system's
  util::Logf logf = {};
};
// Starts `node` logging in as `hostname`; the loop does the rest.
util::Error StartLogin(asio::io_context& io, RegisteredNode& node, const std::string& hostname,
                       const LoginOptions& options);
// Shuts the nodes' control clients down, running the loop until they are.
bool ShutDown(asio::io_context& io, const std::vector<RegisteredNode*>& nodes);

using Received = std::optional<util::Result<zezehttp::Client::Received>>;

// Relay clients of one region, on `io`, with the loop run for each wait.
class RelayPeers {
 public:
  RelayPeers(asio::io_context& io, lantcfg::ZEZERegion region) : io_(io), region_(std::move(region)) {}

  // A relay client speaking TLS as `key`.
  std::unique_ptr<zezehttp::Client> Connect(const key::NodePrivate& key) const;
  // Receives one message in a task of its own: the result is filled in when
  // it arrives.
  std::shared_ptr<Received> Receive(zezehttp::Client& c) const;
  // Sends a packet and runs the loop until it is written.
  util::Error Send(zezehttp::Client& from, const key::NodePublic& to, std::vector<uint8_t> packet) const;
  // Runs the loop until `got` is filled or 20 seconds pass.
  bool Wait(const std::shared_ptr<Received>& got) const;

 private:
  asio::io_context& io_;
  lantcfg::ZEZERegion region_;
};

// The message of a received result, when it is one of type T.
template <class T>
const T* As(const Received& r) {
  return r && *r ? std::get_if<T>(&(*r)->message) : nullptr;
}

}  // namespace relaytest
