// The node's userspace TCP/IP stack: lwIP on the node's loop, below it a
// packet-level link endpoint. Inbound IP packets are pushed in with
// InjectInbound; every packet the stack emits goes to one of three outbound
// queues chosen by the queue router (at most `OutboundQueue` packets each)
// and is handed to that queue's sink from the loop, never from inside lwIP.
// The stack takes packets for any destination: the first SYN of a new TCP
// flow goes to the TCP flow handler, which accepts it with a connection
// handler, has it reset or ignores it; the first datagram of a UDP flow that
// no socket takes goes to the UDP flow handler.
//
// lwIP's core is one per process, so every stack of a process must run on
// one thread; Create refuses a second thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lwip/netif.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"
#include "wgengine/netstack/packet.h"
#include "wgengine/netstack/udp_conn.h"

struct tcp_pcb;

namespace netstack {

// Takes over an accepted mesh TCP connection.
using TCPHandler = std::function<void(std::unique_ptr<util::Conn> conn)>;
// What becomes of a new TCP flow: a handler accepts it; without one the SYN
// is answered with a reset, or, with `ignore`, dropped as if never seen.
struct TCPFlowDecision {
  TCPFlowDecision() = default;
  TCPFlowDecision(TCPHandler h) : handler(std::move(h)) {}  // NOLINT(implicit)
  static TCPFlowDecision Ignore() {
    TCPFlowDecision d;
    d.ignore = true;
    return d;
  }
  TCPHandler handler;
  bool ignore = false;
};
// Decides about a new TCP flow at its first SYN.
using TCPFlowHandler = std::function<TCPFlowDecision(util::netip::AddrPort src, util::netip::AddrPort dst)>;
// Takes over a new UDP flow: a socket bound to the flow's destination and
// connected to its source, which already holds the first datagram.
using UDPHandler = std::function<void(std::unique_ptr<UDPConn> conn)>;
// Decides about a new UDP flow; without a handler its datagrams are dropped.
using UDPFlowHandler = std::function<UDPHandler(util::netip::AddrPort src, util::netip::AddrPort dst)>;
// Receives each packet the stack emits; the span is valid during the call.
using OutboundFunc = std::function<void(std::span<const uint8_t> packet)>;
// Receives the packets the stack emitted since the last call, in order; the
// spans are valid during the call.
using OutboundBatchFunc = std::function<void(std::span<const std::span<const uint8_t>> packets)>;
// Chooses the outbound queue (1 to kOutboundQueues) of a packet the stack emits.
using QueueRouter = std::function<size_t(std::span<const uint8_t> packet)>;

inline constexpr size_t kOutboundQueues = 3;

struct Options {
  uint16_t MTU = 1280;
  size_t OutboundQueue = 512;  // packets per queue; more are dropped, as by a full link
  util::Logf Logf;
  // Keep-alive of the connections the TCP flow handler accepts; zero
  // leaves lwIP's defaults.
  bool KeepAlive = false;
  std::chrono::milliseconds KeepAliveIdle{0}, KeepAliveInterval{0};
};

class Stack : public std::enable_shared_from_this<Stack> {
 public:
  static util::Result<std::shared_ptr<Stack>> Create(boost::asio::any_io_executor executor, Options options = {});
  ~Stack();
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  // Every packet to one function (queue 1, with no router set).
  void SetOutbound(OutboundFunc fn) { SetQueueSink(1, std::move(fn)); }
  void SetQueueRouter(QueueRouter fn) { router_ = std::move(fn); }
  // The sink of queue 1..kOutboundQueues, given packets one by one or as the
  // batch queued since the last flush; packets of a queue without a sink are
  // dropped.
  void SetQueueSink(size_t queue, OutboundFunc fn);
  void SetQueueBatchSink(size_t queue, OutboundBatchFunc fn);
  void SetTCPFlowHandler(TCPFlowHandler fn) { tcp_flow_ = std::move(fn); }
  void SetUDPFlowHandler(UDPFlowHandler fn) { udp_flow_ = std::move(fn); }

  // Replaces the node's own addresses.
  void SetAddresses(std::vector<util::netip::Prefix> prefixes);
  const std::vector<util::netip::Prefix>& Addresses() const { return addresses_; }
  bool IsLocalIP(util::netip::Addr addr) const;

  // Hands one inbound IP packet to the stack. Malformed packets and ICMP
  // echo requests for addresses that are not the node's own are dropped.
  void InjectInbound(std::span<const uint8_t> packet);
  // The same for a packet ParsePacket has already read.
  void InjectParsed(std::span<const uint8_t> packet, const PacketInfo& info);

  // A listener inside the stack; network "tcp4" or "tcp6", address
  // "host:port" with an IP host (unspecified: every address).
  util::Result<std::unique_ptr<util::Listener>> ListenTCP(std::string_view network, std::string_view address);

  // A TCP connection from `local` (an ephemeral port) to `remote`.
  boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialContextTCPWithBind(
      util::Context ctx, util::netip::Addr local, util::netip::AddrPort remote);
  // Whether a TCP connection or UDP socket of this stack would take a
  // packet from `src` to `dst`.
  bool HasTCPEndpoint(util::netip::AddrPort src, util::netip::AddrPort dst) const;
  bool HasUDPEndpoint(util::netip::AddrPort src, util::netip::AddrPort dst) const;

  // A UDP socket bound to `local` (port 0: an ephemeral one), sending to
  // `remote` by default when it is valid.
  util::Result<std::unique_ptr<UDPConn>> DialContextUDPWithBind(util::netip::AddrPort local,
                                                                util::netip::AddrPort remote);

  // Resets every connection and stops; later calls fail or do nothing.
  void Close();

  struct Stats {
    uint64_t inbound_dropped = 0;   // malformed or refused packets
    uint64_t outbound_dropped = 0;  // the outbound queue was full, closed or without sink
  };
  const Stats& stats() const { return stats_; }

 private:
  struct FlowKey {
    util::netip::AddrPort local, remote;
    friend auto operator<=>(const FlowKey&, const FlowKey&) = default;
  };
  class TCPListener;

  Stack(boost::asio::any_io_executor executor, Options options);
  util::Error Start();

  static err_t InitNetif(struct netif* netif);
  static err_t Output4(struct netif* netif, struct pbuf* p, const ip4_addr_t* dest);
  static err_t Output6(struct netif* netif, struct pbuf* p, const ip6_addr_t* dest);
  static err_t OnFlowAccept(void* arg, tcp_pcb* pcb, err_t err);
  void QueueOutbound(struct pbuf* p);
  void Flush(size_t queue);
  void PostFlush(size_t queue);
  bool HandleUDP(const PacketInfo& info);
  void ArmTimer();
  void OnTimer(uint64_t generation);

  bool HandleSyn(const PacketInfo& info);
  bool HasActiveFlow(const FlowKey& key) const;
  bool HasListenerFor(util::netip::AddrPort dst) const;
  void SendReset(const PacketInfo& info);
  util::Error EnsureFlowListener(util::netip::AddrPort dst);
  void Sweep();

  boost::asio::any_io_executor executor_;
  Options options_;
  struct netif netif_ {};
  bool up_ = false;
  QueueRouter router_;
  TCPFlowHandler tcp_flow_;
  UDPFlowHandler udp_flow_;
  std::vector<util::netip::Prefix> addresses_;

  // Packets the stack emitted, per queue (slot 0 unused), waiting for Flush;
  // their buffers are reused.
  struct OutQueue {
    std::vector<std::vector<uint8_t>> packets;
    OutboundBatchFunc sink;
    bool flush_posted = false;
  };
  std::array<OutQueue, kOutboundQueues + 1> out_queues_;
  std::vector<std::vector<uint8_t>> free_buffers_;
  std::vector<std::vector<uint8_t>> flushing_;  // the batch a sink is given
  std::vector<std::span<const uint8_t>> flushing_spans_;

  boost::asio::steady_timer timer_;
  std::chrono::steady_clock::time_point timer_due_{};
  bool timer_armed_ = false;
  uint64_t timer_generation_ = 0;

  // Flows the flow handler accepted whose handshake is under way, and the
  // listeners that complete them (one per destination address and port).
  std::map<FlowKey, TCPHandler> pending_flows_;
  std::map<util::netip::AddrPort, tcp_pcb*> flow_listeners_;
  std::vector<TCPListener*> listeners_;

  Stats stats_;
};

}  // namespace netstack
