// The glue between the packet engine and the userspace TCP/IP stack. Plain
// IP packets for this node (after the packet filter) are pushed in with
// InjectInbound; every packet the stack emits is routed to one of three
// queues: towards WireGuard (the mesh), towards the host side, or straight
// back into the stack. New inbound TCP connections and UDP flows are offered
// to the DNS service, to the backend's own services and then to the
// embedded node's flow lookups; whatever nobody claims is reset (TCP),
// dropped (UDP), or forwarded to a host socket when no flow lookup is
// installed at all.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "types/netmap/netmap.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/metrics.h"
#include "util/netip/netip.h"
#include "wgengine/netstack/stack.h"

namespace netstack {

// The service address where the node answers DNS itself.
util::netip::Addr ServiceIP();
util::netip::Addr ServiceIPv6();
bool IsServiceIP(util::netip::Addr addr);

// What a flow lookup answers: a handler, and whether the caller claims the
// flow (a claimed flow without handler is reset or dropped, never forwarded).
template <class Handler>
struct FlowClaim {
  Handler handler;
  bool intercept = false;
};
using TCPFlowLookup = std::function<FlowClaim<TCPHandler>(util::netip::AddrPort src, util::netip::AddrPort dst)>;
using UDPFlowLookup = std::function<FlowClaim<UDPHandler>(util::netip::AddrPort src, util::netip::AddrPort dst)>;

// Dials a host connection for forwarding ("tcp", "host:port").
using ForwardDialFunc = std::function<boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>>(
    util::Context ctx, std::string address)>;

// The DNS manager's side: a TCP connection to the service address port 53,
// and single queries over UDP (the answer, or an error that ends the flow).
struct DNSService {
  std::function<void(std::unique_ptr<util::Conn> conn)> ServeTCP;
  std::function<boost::asio::awaitable<util::Result<std::vector<uint8_t>>>(
      std::vector<uint8_t> query, std::string network, util::netip::AddrPort from)>
      Query;
};

// What the glue asks of the backend; every member may be empty.
struct Backend {
  // The backend's own TCP services (peer API, the service address's web
  // page): a handler for a new connection, or none.
  std::function<TCPHandler(util::netip::AddrPort src, util::netip::AddrPort dst)> TCPHandlerForDst;
  // The peer-API port of one of the node's own addresses (0: none).
  std::function<uint16_t(util::netip::Addr own)> PeerAPIPort;
  // Whether the backend wants every TCP connection to this port.
  std::function<bool(uint16_t port)> ShouldInterceptTCPPort;
};

struct Config {
  util::Logf Logf;  // required
  // Forwarding of connections nobody claims; the host's dialer when empty.
  ForwardDialFunc ForwardDial;
  // Without a TUN device every packet is processed: for the node's own
  // addresses and for any other.
  bool ProcessLocalIPs = true;
  bool ProcessSubnets = true;
  bool CheckLocalTransportEndpoints = false;
};

class Impl : public std::enable_shared_from_this<Impl> {
 public:
  // Limits on TCP connection attempts whose handshake is under way.
  static constexpr size_t kMaxInFlightConnectionAttempts = 2048;
  static constexpr size_t kMaxInFlightPerClient = kMaxInFlightConnectionAttempts * 2 / 3;  // 1365
  static constexpr size_t kQueueCapacity = 512;
  static constexpr size_t kQueueToWireGuard = 1, kQueueToHost = 2, kQueueLoopback = 3;

  // Errors: "nil logger", "could not create netstack NIC: %v".
  static util::Result<std::shared_ptr<Impl>> Create(boost::asio::any_io_executor executor, Config config);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The embedded node's flow lookups.
  void SetTCPHandlerForFlow(TCPFlowLookup fn) { get_tcp_handler_for_flow_ = std::move(fn); }
  void SetUDPHandlerForFlow(UDPFlowLookup fn) { get_udp_handler_for_flow_ = std::move(fn); }
  // The DNS manager; until it is set, TCP connections to the service
  // address port 53 are reset and UDP queries dropped.
  void SetDNS(DNSService dns) { dns_ = std::move(dns); }

  // Where the outbound queues drain: the TUN wrapper's outbound injection
  // (towards WireGuard) and its inbound injection (towards the host).
  void SetWriteToWireGuard(OutboundFunc fn);
  // The same as batches: every packet queued towards WireGuard since the
  // last call (the engine's way out to the mesh). Replaces SetWriteToWireGuard.
  void SetWriteToWireGuardBatch(OutboundBatchFunc fn) { write_to_wireguard_batch_ = std::move(fn); }
  void SetWriteToHost(OutboundFunc fn);

  // Installs the flow handlers and starts draining the queues; "already
  // started" on a second call.
  util::Error Start(Backend backend);
  // Resets every connection of the stack and stops; idempotent.
  void Close();

  // The TUN wrapper's post-filter inbound hook: true when the packet was
  // taken (or dropped) here, false when it continues to the host side.
  bool InjectInbound(std::span<const uint8_t> packet);
  // The TUN wrapper's hook for packets read from the host: true when the
  // stack takes the packet, false when it continues towards WireGuard.
  bool HandleLocalPacket(std::span<const uint8_t> packet);

  // The node's own addresses from each new network map.
  void UpdateNetstackIPs(const netmap::NetworkMap& nm);
  // Virtual-service tables: address to service name, and the services this
  // node serves. Invalid names are stored as empty.
  void UpdateIPServiceMappings(std::map<util::netip::Addr, std::string> ip_to_service);
  void UpdateActiveVIPServices(std::vector<std::string> names);

  // A TCP connection or UDP association inside the stack from `local`.
  boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialContextTCPWithBind(
      util::Context ctx, util::netip::Addr local, util::netip::AddrPort remote);
  util::Result<std::unique_ptr<util::Conn>> DialContextUDPWithBind(util::netip::Addr local,
                                                                   util::netip::AddrPort remote);
  // A listener inside the stack ("tcp4" or "tcp6"); an unspecified address
  // listens on all.
  util::Result<std::unique_ptr<util::Listener>> ListenTCP(std::string_view network, std::string_view address);

  bool IsLocalIP(util::netip::Addr addr) const;
  Stack& stack() { return *stack_; }
  uint16_t mtu() const { return mtu_; }
  // Connection attempts refused because their client had too many in flight.
  uint64_t forward_in_flight_per_client_dropped() const { return forward_in_flight_per_client_dropped_; }
  size_t packets_in_flight() const { return packets_in_flight_.size(); }

 private:
  struct FlowKey {
    util::netip::AddrPort src, dst;
    friend auto operator<=>(const FlowKey&, const FlowKey&) = default;
  };
  struct InFlight;
  struct PendingForward;

  Impl(boost::asio::any_io_executor executor, Config config);

  size_t OutboundQueueForPacket(std::span<const uint8_t> packet) const;
  bool ShouldSendToHost(util::netip::Addr src, util::netip::Addr dst) const;
  // Whether the packet belongs to a flow from the node's own address to its
  // service address (a dial to 100.100.100.100 from inside the node).
  bool IsSelfServiceFlow(std::span<const uint8_t> packet, util::netip::Addr src, util::netip::Addr dst) const;
  bool ShouldProcessInbound(const struct PacketInfo& info);
  bool IsVIPServiceIP(util::netip::Addr addr) const { return ip_service_map_.contains(addr); }

  TCPFlowDecision OnNewTCPFlow(util::netip::AddrPort src, util::netip::AddrPort dst);
  TCPFlowDecision AcceptTCP(util::netip::AddrPort src, util::netip::AddrPort dst, std::shared_ptr<InFlight> guard);
  void ReleaseInFlight(const FlowKey& key);
  TCPFlowDecision ForwardTCP(util::netip::AddrPort src, util::netip::AddrPort dst, std::string target,
                             std::shared_ptr<InFlight> guard);
  static boost::asio::awaitable<void> DialForward(std::shared_ptr<Impl> self, FlowKey key, std::string target,
                                                  std::vector<uint8_t> syn);
  static boost::asio::awaitable<void> Proxy(util::Logf logf, std::shared_ptr<util::Conn> mesh,
                                            std::shared_ptr<util::Conn> host, std::string target);

  UDPHandler OnNewUDPFlow(util::netip::AddrPort src, util::netip::AddrPort dst);
  static boost::asio::awaitable<void> ServeDNSUDP(std::shared_ptr<Impl> self, std::unique_ptr<UDPConn> conn);
  UDPHandler ForwardUDP(util::netip::AddrPort dst, util::netip::AddrPort target);
  static boost::asio::awaitable<void> ForwardUDPFlow(std::shared_ptr<Impl> self, std::unique_ptr<UDPConn> conn,
                                                     util::netip::AddrPort dst, util::netip::AddrPort target);

  boost::asio::any_io_executor executor_;
  Config config_;
  util::Logf logf_;
  std::shared_ptr<Stack> stack_;
  uint16_t mtu_ = 1280;
  std::optional<uint16_t> loopback_port_;
  util::Context ctx_;

  TCPFlowLookup get_tcp_handler_for_flow_;
  UDPFlowLookup get_udp_handler_for_flow_;
  DNSService dns_;
  std::optional<Backend> backend_;
  bool ready_ = false;
  bool closed_ = false;
  OutboundFunc write_to_wireguard_, write_to_host_;
  OutboundBatchFunc write_to_wireguard_batch_;

  std::set<util::netip::Addr> own_ips_;
  // Connections and flows this node opened from its own address to its
  // service address: both directions stay inside the stack. The value is
  // when the flow was last seen.
  mutable std::map<FlowKey, std::chrono::steady_clock::time_point> self_service_flows_;
  std::map<util::netip::Addr, std::string> ip_service_map_;
  std::set<std::string> active_vip_services_;
  uint16_t peerapi_port4_ = 0, peerapi_port6_ = 0;

  std::map<util::netip::Addr, size_t> conns_in_flight_by_client_;
  std::set<FlowKey> packets_in_flight_;
  // Forwarded flows whose host connection is being dialled before the
  // handshake, and those whose dial is decided (accept or reset) and whose
  // SYN is fed back in.
  std::map<FlowKey, std::shared_ptr<PendingForward>> pending_forwards_;
  std::map<FlowKey, TCPFlowDecision> decided_;
  uint64_t forward_in_flight_per_client_dropped_ = 0;
  std::chrono::steady_clock::time_point last_per_client_log_{};
  // The packet being handed to the stack, while it is (a SYN that may have
  // to be held back for forwarding).
  std::span<const uint8_t> current_packet_;
};

// The glue's counters ("netstack_..."), in the process-wide registry.
inline util::metrics::Counter& Metric(std::string_view name) { return util::metrics::GetCounter(name); }

}  // namespace netstack
