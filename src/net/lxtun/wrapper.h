// The TUN wrapper: what stands between WireGuard and the node's plain-packet
// side. Every packet crossing it is judged by the packet filter (the jailed
// filter for jailed peers), has its addresses rewritten for peers that must
// see a masquerade address, and is counted. The wrapper answers and consumes
// the node's own LXMP messages (pings, discovery-key advertisements) and the
// host's pings to the service address, and sends an LXMP rejection back to a
// peer whose IPv4 TCP connection the filter refused.
//
// Push-style, on the node's loop; the engine composes it:
//
//   auto w = lxtun::Wrapper::Wrap(logf, std::make_unique<lxtun::FakeTUN>(), executor, bus);
//   w->SetSendToWireGuard(...);   // where the wrapper's own packets (pongs, rejections) go
//   w->SetPolicy(policy);         // the stack takes packets for the node, pings get answers
//   from WireGuard:  w->Write(packet)
//   from the stack:  w->OutboundFromStack(packet, scratch) -> bytes to seal
//   w->Start();
//
// Packets from the node's stack are not judged (the node made them) but
// their UDP flows are recorded so that replies come in; packets the host
// sends through the TUN device get the full outbound checks. Until Start
// outbound packets wait (at most 512, logging once a second that they do).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/lxtun/device.h"
#include "net/lxtun/metrics.h"
#include "net/packet/lxmp.h"
#include "net/packet/packet.h"
#include "net/packet/verdict.h"
#include "net/routemanager/routemanager.h"
#include "types/key/disco.h"
#include "util/errors.h"
#include "util/eventbus/eventbus.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace lxtun {

using packet::Response;
using util::netip::Addr;
using util::netip::AddrPort;

// Largest packet handled, and where injected inbound packets start in their buffer.
inline constexpr size_t MaxPacketSize = 1976;
inline constexpr size_t PacketStartOffset = 16;

// The service addresses, where the node itself answers pings.
inline const Addr ServiceIPv4 = Addr::V4({100, 100, 100, 100});
inline const Addr ServiceIPv6 = Addr::V6({0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53});

// Published on the event bus for each discovery-key advertisement a peer sends.
struct DiscoKeyAdvertisement {
  Addr Src;
  key::DiscoPublic Key;
};

// Where a packet handed to the capture hook is going.
enum class CapturePath : uint8_t {
  FromLocal = 0,           // read from the host, towards WireGuard
  FromPeer = 1,            // from WireGuard, towards the host
  SynthesizedToLocal = 2,  // injected towards the host
  SynthesizedToPeer = 3,   // injected towards WireGuard
};
using CaptureFunc = std::function<void(CapturePath path, std::span<const uint8_t> packet, const packet::CaptureMeta& meta)>;
// Per-packet traffic accounting: protocol, addresses, packets, bytes, received.
using ConnCountFunc =
    std::function<void(packet::Proto proto, AddrPort src, AddrPort dst, size_t packets, size_t bytes, bool recv)>;

// What the node's other parts decide about packets crossing the wrapper.
// Every member may be empty. A hook's verdict below Accept ends the packet's
// way (DropSilently: taken, and not counted as refused by the filter).
struct Policy {
  using Hook = std::function<Response(packet::Parsed& p)>;
  // From a peer: before the filter (tracking of failing connections) and
  // after it (the node's stack takes what it serves).
  Hook InboundPreFilter, InboundPostFilter;
  // From the host: before the filter (the stack takes packets for the
  // service addresses) and after it (tracking of failing connections).
  Hook OutboundPreFilter, OutboundPostFilter;
  // Answers to this node's diagnostic pings: LXMP pongs, and ICMP echo
  // replies (true: the ping's own, not passed on).
  std::function<void(const packet::LXMPPong& pong)> OnLXMPPong;
  std::function<bool(const packet::Parsed& p)> OnEchoReply;
  // This node's peer-API port for one of its addresses; 0 for none. The
  // port is reachable whatever the filter says, and told in pongs.
  std::function<uint16_t(const Addr& addr)> PeerAPIPort;
};

class Wrapper {
 public:
  using OutputFunc = std::function<void(std::span<const uint8_t> packet)>;

  // `bus` may be null (no discovery-key advertisements are published then).
  static std::unique_ptr<Wrapper> Wrap(util::Logf logf, std::unique_ptr<Device> tdev,
                                       boost::asio::any_io_executor executor, std::shared_ptr<eventbus::Bus> bus);
  ~Wrapper();
  Wrapper(const Wrapper&) = delete;
  Wrapper& operator=(const Wrapper&) = delete;

  // Lets outbound packets flow (those that waited go first).
  void Start();
  // Closes the device and the event-bus client; later outbound injections
  // fail with ErrClosed. Idempotent.
  void Close();
  bool IsStarted() const { return started_; }
  bool IsClosed() const { return closed_; }

  // The device's properties.
  std::string Name() const { return tdev_->Name(); }
  int MTU() const { return tdev_->MTU(); }
  int BatchSize() const { return tdev_->BatchSize(); }

  // Where accepted outbound packets go: the WireGuard device's SendPacket.
  void SetSendToWireGuard(OutputFunc fn) { toWireGuard_ = std::move(fn); }
  void SetPolicy(Policy policy) { policy_ = std::move(policy); }
  // A decrypted packet from WireGuard.
  void Write(std::span<const uint8_t> packet);
  // A packet the node's stack sends to a peer, on its way to WireGuard: not
  // judged, but its flow is remembered for the replies, its source rewritten
  // for a peer that sees a masquerade address, and it is counted. The bytes
  // to seal: `packet` itself or a rewritten copy in `scratch`; empty while
  // the wrapper is closed or not started (the packet is then held, as
  // InjectOutboundPacketBuffer holds it).
  std::span<const uint8_t> OutboundFromStack(std::span<const uint8_t> packet, std::vector<uint8_t>& scratch);

  // Injection towards WireGuard, as if the host had sent the packet (but not
  // judged by the filter): "packet too big" above MaxPacketSize.
  util::Error InjectOutboundPacketBuffer(std::span<const uint8_t> packet);
  util::Error InjectOutbound(std::span<const uint8_t> packet) { return InjectOutboundPacketBuffer(packet); }
  // Injection towards the host, as if a peer had sent the packet.
  util::Error InjectInboundCopy(std::span<const uint8_t> packet);
  util::Error InjectInboundDirect(std::span<uint8_t> buffer, size_t offset);
  util::Error InjectInboundPacketBuffer(std::span<const uint8_t> packet);

  void SetFilter(std::shared_ptr<const packet::PacketFilter> f) { filter_ = std::move(f); }
  std::shared_ptr<const packet::PacketFilter> GetFilter() const { return filter_; }
  void SetJailedFilter(std::shared_ptr<const packet::PacketFilter> f) { jailedFilter_ = std::move(f); }
  std::shared_ptr<const packet::PacketFilter> GetJailedFilter() const { return jailedFilter_; }
  // The node's own first mesh addresses and the outbound table of peer
  // routes; unset addresses or no table clear the rewriting and jailing.
  void SetPeerRoutes(Addr native4, Addr native6, std::shared_ptr<const routemanager::OutboundTable> table);
  // "peerConfigTable{nativeAddr4: %v, nativeAddr6: %v}" or "peerConfigTable(nil)".
  std::string PeerConfigString() const;
  // This node's discovery public key (packets carrying it are our own).
  void SetDiscoKey(const key::DiscoPublic& k) { discoKey_ = k; }
  void SetConnectionCounter(ConnCountFunc fn) { connCounter_ = std::move(fn); }
  void InstallCaptureHook(CaptureFunc fn) { captureHook_ = std::move(fn); }
  // Told about each rejection this node sends.
  void SetConnRejectFunc(std::function<void(const packet::LXMPRejectedReply&)> fn) { connReject_ = std::move(fn); }

  // Time since the last packet in either direction.
  std::chrono::nanoseconds IdleDuration() const;

  // Dropped-packet metrics by reason.
  const LabelledCounter& InboundDropped() const { return inDropped_; }
  const LabelledCounter& OutboundDropped() const { return outDropped_; }

  // Clock of the activity time; tests replace it.
  std::function<std::chrono::steady_clock::time_point()> TimeNow = std::chrono::steady_clock::now;

 private:
  struct PeerConfigTable {
    Addr nativeAddr4, nativeAddr6;
    std::shared_ptr<const routemanager::OutboundTable> byIP;
  };
  struct Pending {
    std::vector<uint8_t> bytes;
    bool injected;  // from InjectOutbound, else read from the host
  };

  Wrapper(util::Logf logf, std::unique_ptr<Device> tdev, boost::asio::any_io_executor executor);

  void readFromDevice(std::span<uint8_t> packet);
  void hold(std::span<const uint8_t> packet, bool injected);
  void armAwaitingStartLog();
  void sendInjectedOutbound(std::span<const uint8_t> packet);
  std::span<const uint8_t> prepareInjectedOutbound(std::span<const uint8_t> packet, std::vector<uint8_t>& scratch);
  void sendHostOutbound(std::span<uint8_t> packet);
  void deliverOutbound(packet::Parsed& p, std::span<const uint8_t> packet);
  Response filterPacketOutboundToWireGuard(packet::Parsed& p);
  Response filterPacketInboundFromWireGuard(packet::Parsed& p);
  void injectOutboundPong(const packet::Parsed& ping);
  void sendReject(const packet::Parsed& p, const packet::PacketFilter& f);
  bool isSelfDisco(const packet::Parsed& p) const;
  const routemanager::PeerRoute* peerFor(const Addr& addr) const;
  const packet::PacketFilter* filterFor(const Addr& peer_addr) const;
  // Rewrites the source (destination) when the peer sees a masquerade
  // address; returns the bytes to send, possibly a copy in `scratch`.
  std::span<const uint8_t> snat(packet::Parsed& p, std::span<const uint8_t> packet, std::vector<uint8_t>& scratch);
  std::span<const uint8_t> dnat(packet::Parsed& p, std::span<const uint8_t> packet, std::vector<uint8_t>& scratch);
  void capture(CapturePath path, const packet::Parsed& p);
  void countConn(const packet::Parsed& p, bool recv);
  void noteActivity();
  template <class... A>
  void limitedLogf(const char* format, const A&... args);

  util::Logf logf_;
  std::unique_ptr<Device> tdev_;
  boost::asio::any_io_executor executor_;
  bool started_ = false;
  bool closed_ = false;
  std::atomic<int64_t> lastActivity_{0};  // steady-clock nanoseconds
  key::DiscoPublic discoKey_;
  std::shared_ptr<const PeerConfigTable> peerConfig_;
  std::shared_ptr<const packet::PacketFilter> filter_, jailedFilter_;
  uint8_t filterFlags_ = packet::LogDrops | packet::LogAccepts;
  bool disableFilter_ = false;
  bool disableLXMPRejected_ = false;
  OutputFunc toWireGuard_;
  Policy policy_;
  ConnCountFunc connCounter_;
  CaptureFunc captureHook_;
  std::function<void(const packet::LXMPRejectedReply&)> connReject_;
  LabelledCounter inDropped_{std::string(InboundDroppedPacketsMetric)};
  LabelledCounter outDropped_{std::string(OutboundDroppedPacketsMetric)};
  util::metrics::Registration metricsRegistration_;  // after the counters: unregistered first
  std::shared_ptr<eventbus::Client> eventClient_;
  std::shared_ptr<eventbus::Publisher<DiscoKeyAdvertisement>> discoKeyAdvertisementPub_;

  // Outbound packets waiting for Start.
  std::deque<Pending> pending_;
  std::unique_ptr<boost::asio::steady_timer> startTimer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // Free packet buffers; they keep their capacity between packets.
  std::vector<std::vector<uint8_t>> pool_;

  // The rate-limited log: each format at most once per minute with a burst
  // of two, for at most ten formats.
  struct LimitState {
    const char* format;
    double tokens;
    std::chrono::steady_clock::time_point last;
  };
  std::deque<LimitState> limits_;
};

}  // namespace lxtun
