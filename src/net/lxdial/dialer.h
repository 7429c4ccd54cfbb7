// The node's dialer. SystemDial opens connections on the host's own network
// and keeps a table of them, so that a change of the host's network (a new
// default interface, a vanished local address) closes the ones that can no
// longer work. UserDial opens connections for the node's user: names are
// resolved through the mesh first, then through the host's DNS; addresses
// that belong to a mesh node are dialled inside the userspace stack, all
// others on the host's network. Several TCP candidates race, IPv6 first,
// each next attempt 300 ms after the previous one started.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace lxdial {

namespace asio = boost::asio;

// A change of the host's network, as the link monitor reports it.
struct LinkChange {
  bool initial = false;  // the monitor's first report: nothing changed
  bool default_interface_changed = false;
  bool proxy_changed = false;
  bool has_default_route = true;  // some interface carries the default route
  // Every address of the host's interfaces after the change.
  std::vector<util::netip::Addr> addresses;
};

class Dialer : public std::enable_shared_from_this<Dialer> {
 public:
  static constexpr auto kRaceStagger = std::chrono::milliseconds(300);

  // Whether a mesh node (a peer or this node) owns the address.
  using PeerTest = std::function<bool(util::netip::Addr addr)>;
  // Connections inside the userspace stack, bound to the node's own mesh
  // address of the target's family.
  using NetstackDialTCP = std::function<asio::awaitable<util::Result<std::unique_ptr<util::Conn>>>(
      util::Context ctx, util::netip::AddrPort target)>;
  using NetstackDialUDP = std::function<util::Result<std::unique_ptr<util::Conn>>(util::netip::AddrPort target)>;
  // A mesh name (lower case, without a trailing dot) to the address that
  // suits `network`, or nothing when it is not a mesh name.
  using NameLookup = std::function<std::optional<util::netip::Addr>(std::string_view name, std::string_view network)>;
  // The host's DNS: the addresses of `host` ("ip4", "ip6" or "ip").
  using HostResolver = std::function<asio::awaitable<util::Result<std::vector<util::netip::Addr>>>(
      util::Context ctx, std::string host, std::string family)>;

  static std::shared_ptr<Dialer> Create(asio::any_io_executor executor, util::Logf logf);
  ~Dialer();
  Dialer(const Dialer&) = delete;
  Dialer& operator=(const Dialer&) = delete;

  // The mesh hooks, installed once the stack and the backend exist.
  void SetPeerTest(PeerTest fn) { peer_test_ = std::move(fn); }
  void SetNetstackDialTCP(NetstackDialTCP fn) { netstack_dial_tcp_ = std::move(fn); }
  void SetNetstackDialUDP(NetstackDialUDP fn) { netstack_dial_udp_ = std::move(fn); }
  void SetMeshNameLookup(NameLookup fn) { name_lookup_ = std::move(fn); }
  // Replaces the host's DNS (the system resolver by default).
  void SetHostResolver(HostResolver fn) { host_resolver_ = std::move(fn); }

  // A connection for the node's user: `network` is "tcp", "tcp4", "tcp6",
  // "udp", "udp4" or "udp6"; `address` "host:port".
  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> UserDial(util::Context ctx, std::string network,
                                                                      std::string address);
  // A connection on the host's own network, closed again by a link change
  // that breaks it.
  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> SystemDial(util::Context ctx, std::string network,
                                                                        std::string address);

  // The link monitor's report of a change of the host's network.
  void OnLinkChange(const LinkChange& change);
  // Closes every system connection; later dials fail.
  util::Error Close();

  // Open system connections.
  size_t SystemConnCount() const;

 private:
  struct Table;

  Dialer(asio::any_io_executor executor, util::Logf logf);
  asio::awaitable<util::Result<std::vector<util::netip::Addr>>> Candidates(util::Context ctx, std::string network,
                                                                           std::string host);
  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialOne(util::Context ctx, std::string network,
                                                                     util::netip::AddrPort target);

  asio::any_io_executor executor_;
  util::Logf logf_;
  PeerTest peer_test_;
  NetstackDialTCP netstack_dial_tcp_;
  NetstackDialUDP netstack_dial_udp_;
  NameLookup name_lookup_;
  HostResolver host_resolver_;
  std::shared_ptr<Table> table_;
  bool closed_ = false;
  bool prefer_ipv6_ = false;
};

}  // namespace lxdial
