// A node for the front end's tests: it listens and dials on loopback, maps
// mesh ports and mesh addresses to loopback ports, and serves scripted status
// snapshots.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ipn/ipnlocal/peer_index.h"
#include "lxnet/node.h"
#include "lxnet/server.h"

namespace nethelper::testnode {

namespace asio = boost::asio;

class TestNode : public lxnet::Node, public std::enable_shared_from_this<TestNode> {
 public:
  explicit TestNode(lxnet::Config config) : config(std::move(config)) {}

  // Up returns `upResult`, or with `upWaitsForContext` waits until its
  // context ends and fails like the real node does.
  asio::awaitable<util::Result<ipnstate::Status>> Up(util::Context ctx) override;
  // Listens on 127.0.0.1 on an ephemeral port, recorded in meshPorts.
  asio::awaitable<util::Result<std::unique_ptr<util::Listener>>> Listen(std::string network,
                                                                         std::string address) override;
  // Dials the loopback address that meshRoutes gives for `address`.
  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dial(util::Context ctx, std::string network,
                                                                  std::string address) override;
  // Looks the name up in `peers`.
  std::optional<util::netip::Addr> LookupPeer(std::string_view name) override;
  util::Result<std::shared_ptr<lxnet::StatusClient>> LocalClient() override;
  util::Error Close() override;

  lxnet::Config config;
  bool upWaitsForContext = false;
  util::Result<ipnstate::Status> upResult = util::Error::New("lxnet.Up: no result scripted");
  // Called for every status read; a failing result fails that read.
  std::function<util::Result<ipnstate::Status>()> status;
  util::Error localClientError;
  util::Error listenError;
  ipnlocal::PeerIndex peers;
  std::map<std::string, std::string> meshPorts;   // mesh port text -> "127.0.0.1:P"
  std::map<std::string, std::string> meshRoutes;  // "100.64.0.7:22" -> "127.0.0.1:P"
  std::vector<std::string> dials;
  int statusReads = 0;
  int closes = 0;
};

// A peer with the fields the front end reads most.
ipnstate::PeerStatus makePeer(std::string hostName, std::string dnsName, std::vector<std::string> ips);
// The same peer as a node of the network map, for the node's peer index.
netmap::NodeView makeMapPeer(std::string hostName, std::string dnsName, std::vector<std::string> ips);

}  // namespace nethelper::testnode
