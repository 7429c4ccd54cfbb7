/*
 * Implements the scripted test node: each override reads fields a test set beforehand or records
 * what it was asked, so a test scripts the node's answers and checks afterwards what the front end
 * did. Listen and Dial stay on loopback, with meshPorts and meshRoutes translating between mesh
 * addresses and loopback ports. Status reads go through a client that holds the node by shared
 * pointer, so the node stays alive while any client handed out exists.
 */
#include "net-helper/testnode.h"

#include <boost/asio/this_coro.hpp>

#include "util/format.h"
#include "util/hostnet.h"
#include "util/hostport.h"

namespace nethelper::testnode {

namespace {

class ScriptedStatus : public lxnet::StatusClient {
 public:
  explicit ScriptedStatus(std::shared_ptr<TestNode> node) : node_(std::move(node)) {}
  // A read whose context has already ended fails with the context's error and is not counted in
  // statusReads; a read with no status function set is counted but fails.
  asio::awaitable<util::Result<ipnstate::Status>> Status(util::Context ctx) override {
    if (ctx.Done()) co_return ctx.Err();
    node_->statusReads++;
    if (!node_->status) co_return util::Error::New("no status scripted");
    co_return node_->status();
  }

 private:
  std::shared_ptr<TestNode> node_;
};

}  // namespace

asio::awaitable<util::Result<ipnstate::Status>> TestNode::Up(util::Context ctx) {
  // The wait ends only when the context does, and the context's error is wrapped, so a test can
  // check both the prefix and the cause.
  if (upWaitsForContext) {
    co_await ctx.Wait();
    co_return util::Errorf("lxnet.Up: %w", ctx.Err());
  }
  co_return upResult;
}

asio::awaitable<util::Result<std::unique_ptr<util::Listener>>> TestNode::Listen(std::string network,
                                                                                 std::string address) {
  // listenError is checked before the network type, so a scripted failure wins even for a non-tcp
  // request.
  if (listenError) co_return listenError;
  if (network != "tcp") co_return util::Error::New("unsupported network type");
  auto hp = util::SplitHostPort(address);
  if (!hp) co_return util::Errorf("lxnet: %w", hp.error());
  auto executor = co_await asio::this_coro::executor;
  auto listener = co_await util::ListenTCP(executor, "127.0.0.1:0");
  if (listener) meshPorts[hp->port] = (*listener)->Addr();
  co_return listener;
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> TestNode::Dial(util::Context ctx, std::string network,
                                                                          std::string address) {
  // The address is recorded before any check, so failed dials appear in dials too.
  dials.push_back(address);
  if (network != "tcp") co_return util::Error::New("unsupported network type");
  auto hp = util::SplitHostPort(address);
  if (!hp) co_return util::Errorf("dial %s %s: %w", network, address, hp.error());
  auto route = meshRoutes.find(address);
  if (route == meshRoutes.end()) co_return util::Errorf("dial tcp %s: no route to host", address);
  co_return co_await util::DialTCP(ctx, route->second);
}

std::optional<util::netip::Addr> TestNode::LookupPeer(std::string_view name) { return peers.PeerAddrForName(name); }

util::Result<std::shared_ptr<lxnet::StatusClient>> TestNode::LocalClient() {
  if (localClientError) return localClientError;
  // shared_from_this requires that the node is already owned by a std::shared_ptr.
  return std::shared_ptr<lxnet::StatusClient>(std::make_shared<ScriptedStatus>(shared_from_this()));
}

util::Error TestNode::Close() {
  // The first call succeeds; each later call returns an error wrapping ErrClosed, while closes
  // counts every call.
  if (closes++ > 0) return util::Errorf("lxnet: %w", util::ErrClosed());
  return {};
}

ipnstate::PeerStatus makePeer(std::string hostName, std::string dnsName, std::vector<std::string> ips) {
  ipnstate::PeerStatus p;
  p.HostName = std::move(hostName);
  p.DNSName = std::move(dnsName);
  // Each entry must be a valid address text, as the parsed result is used directly.
  for (const auto& ip : ips) p.LanternixIPs.push_back(*util::netip::Addr::Parse(ip));
  return p;
}

netmap::NodeView makeMapPeer(std::string hostName, std::string dnsName, std::vector<std::string> ips) {
  auto n = std::make_shared<lantcfg::Node>();
  n->Hostinfo.emplace().Hostname = std::move(hostName);
  n->Name = std::move(dnsName);
  for (const auto& ip : ips) {
    const auto addr = *util::netip::Addr::Parse(ip);
    n->Addresses.push_back(util::netip::Prefix(addr, addr.Is4() ? 32 : 128));
  }
  return n;
}

}  // namespace nethelper::testnode
