// The embedded node's mesh listeners: a table from listen key (network,
// host address, port) to listener, and the flow lookups the userspace stack
// asks for every new inbound TCP connection or UDP flow. A flow that no
// listener takes is claimed anyway and reset (TCP) or dropped (UDP): it is
// never forwarded to the host. A listener whose owner does not accept a
// connection within a second has that connection closed.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/conn.h"
#include "util/errors.h"
#include "util/netip/netip.h"
#include "wgengine/netstack/impl.h"

namespace lxnet {

struct ListenKey {
  std::string network;     // "tcp", "tcp4", "tcp6", "udp", "udp4" or "udp6"
  util::netip::Addr host;  // the zero address: every mesh address of this node
  uint16_t port = 0;
  bool funnel = false;  // public exposure; never used by this program
  friend auto operator<=>(const ListenKey&, const ListenKey&) = default;
};

// The node's own mesh addresses: the last IPv4 and the last IPv6 address of
// the self node (either zero when absent).
using OwnAddrsFunc = std::function<std::pair<util::netip::Addr, util::netip::Addr>()>;
// Asked, in order, about TCP flows no listener takes.
using FallbackTCPHandler =
    std::function<netstack::FlowClaim<netstack::TCPHandler>(util::netip::AddrPort src, util::netip::AddrPort dst)>;

// ":8080" for the zero host, else "100.64.0.1:8080" or "[fd7a::1]:8080".
std::string ListenAddrText(util::netip::Addr host, uint16_t port);

class ListenerTable : public std::enable_shared_from_this<ListenerTable> {
 public:
  static constexpr uint16_t kEphemeralFirst = 10002, kEphemeralLast = 19999;
  static constexpr auto kHandOffTimeout = std::chrono::seconds(1);

  static std::shared_ptr<ListenerTable> Create(boost::asio::any_io_executor executor, OwnAddrsFunc own_addrs);
  ~ListenerTable();
  ListenerTable(const ListenerTable&) = delete;
  ListenerTable& operator=(const ListenerTable&) = delete;

  // A listener for connections from peers. `network` is "tcp", "tcp4",
  // "tcp6", "udp", "udp4", "udp6" or empty (taken as "tcp"); `address` is
  // "host:port" with an empty or IP host. `start` (the node's start-up) runs
  // after the address is checked; its error is returned unchanged.
  util::Result<std::unique_ptr<util::Listener>> Listen(std::string_view network, std::string_view address,
                                                       const std::function<util::Error()>& start = {});

  // Installs this table's flow lookups in the stack (the table may go
  // first: flows then meet a stack without lookups).
  void InstallIn(netstack::Impl& stack);

  // The flow lookups to install in the stack.
  netstack::FlowClaim<netstack::TCPHandler> GetTCPHandlerForFlow(util::netip::AddrPort src,
                                                                 util::netip::AddrPort dst);
  netstack::FlowClaim<netstack::UDPHandler> GetUDPHandlerForFlow(util::netip::AddrPort src,
                                                                 util::netip::AddrPort dst);

  void AddFallbackTCPHandler(FallbackTCPHandler fn) { fallbacks_.push_back(std::move(fn)); }

  // The node shuts down: every listener closes; connections waiting for a
  // hand-off are closed.
  void CloseAll();

  size_t size() const { return listeners_.size(); }
  uint16_t next_ephemeral_port() const { return next_port_; }
  void set_next_ephemeral_port(uint16_t port) { next_port_ = port; }

 private:
  friend class MeshListener;
  struct State;

  ListenerTable(boost::asio::any_io_executor executor, OwnAddrsFunc own_addrs);
  std::optional<uint16_t> AllocateEphemeral(const ListenKey& like);
  std::shared_ptr<State> ListenerFor(std::string_view family, util::netip::AddrPort dst) const;
  util::Error CloseListener(const std::shared_ptr<State>& state);

  boost::asio::any_io_executor executor_;
  OwnAddrsFunc own_addrs_;
  std::map<ListenKey, std::shared_ptr<State>> listeners_;
  uint16_t next_port_ = 0;
  std::vector<FallbackTCPHandler> fallbacks_;
};

}  // namespace lxnet
