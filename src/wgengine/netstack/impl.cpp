/*
 * Connects a userspace TCP/IP stack to the node: decides which inbound mesh packets the stack
 * takes, routes the stack's outbound packets to WireGuard, to the host or straight back in, and
 * serves new TCP and UDP flows. Create wires the stack's queue router and sinks through weak
 * pointers, Start installs the flow handlers, and the netmap updates refresh the address sets. A
 * forwarded TCP flow holds back its SYN, dials the host target in a coroutine, records the outcome
 * in decided_ and injects the SYN again so the stack asks a second time. current_packet_ exposes
 * the raw packet being injected to the flow handlers.
 */
#include "wgengine/netstack/impl.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "net/lxaddr/lxaddr.h"
#include "util/envknob.h"
#include "util/format.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "wgengine/netstack/packet.h"

namespace netstack {

namespace asio = boost::asio;
using util::netip::Addr;
using util::netip::AddrPort;
using util::netip::Prefix;

namespace {

// Caps LX_DEBUG_MTU and sizes the DNS read buffer.
constexpr uint16_t kMaxMTU = 1976;
constexpr auto kForwardDialTimeout = std::chrono::seconds(10);
constexpr auto kDNSReadTimeout = std::chrono::milliseconds(150);

// The source and destination of an IP packet the stack built itself.
std::optional<std::pair<Addr, Addr>> PacketAddrs(std::span<const uint8_t> p) {
  if (p.empty()) return std::nullopt;
  // The version nibble picks the layout: IPv4 addresses sit at offsets 12 and 16 of a header of at
  // least 20 bytes, IPv6 at 8 and 24 of the fixed 40-byte header. A truncated packet yields
  // nothing.
  if ((p[0] >> 4) == 4 && p.size() >= 20) {
    std::array<uint8_t, 4> s, d;
    std::memcpy(s.data(), p.data() + 12, 4);
    std::memcpy(d.data(), p.data() + 16, 4);
    return std::make_pair(Addr::V4(s), Addr::V4(d));
  }
  if ((p[0] >> 4) == 6 && p.size() >= 40) {
    std::array<uint8_t, 16> s, d;
    std::memcpy(s.data(), p.data() + 8, 16);
    std::memcpy(d.data(), p.data() + 24, 16);
    return std::make_pair(Addr::V6(s), Addr::V6(d));
  }
  return std::nullopt;
}

// "30s", "1500ms", "2m", "1h"; nothing for anything else.
std::optional<std::chrono::milliseconds> ParseEnvDuration(std::string_view text) {
  int64_t n = 0;
  // from_chars stops at the first non-digit, so "1500ms" gives n=1500 and unit "ms"; a bare number
  // has an empty unit and is rejected.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || n < 0) return std::nullopt;
  std::string_view unit(end, text.data() + text.size() - end);
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "s") return std::chrono::seconds(n);
  if (unit == "m") return std::chrono::minutes(n);
  if (unit == "h") return std::chrono::hours(n);
  return std::nullopt;
}

std::optional<int64_t> ParseEnvInt(std::string_view text) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Unlike durations, any trailing character rejects the whole value: "12x" gives nothing.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A service name: "svc:" and a DNS label.
bool ValidServiceName(std::string_view name) {
  if (!name.starts_with("svc:")) return false;
  std::string_view label = name.substr(4);
  // The label must be 1 to 63 lowercase letters, digits or hyphens, with no hyphen at either end:
  // "svc:web-1" passes, "svc:Web" fails.
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  return std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> HostDial(util::Context ctx, std::string address) {
  co_return co_await util::DialTCP(std::move(ctx), address);
}

// Copies one direction until its end, then half-closes the other side.
asio::awaitable<util::Error> CopyHalf(std::shared_ptr<util::Conn> from, std::shared_ptr<util::Conn> to) {
  std::vector<char> buf(64 << 10);
  for (;;) {
    auto [ec, n] = co_await from->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    // Bytes read together with an error or EOF are still written before the error is acted on.
    if (n > 0) {
      auto [wec, wn] = co_await asio::async_write(*to, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return util::Error::FromCode(wec, util::Sprintf("write %s: %s", to->RemoteAddr(), wec.message()));
    }
    if (ec == asio::error::eof) {
      // Half-closing lets the peer see the end while the other direction keeps flowing; a failed
      // CloseWrite is ignored.
      to->CloseWrite().IgnoreError();
      co_return util::Error();
    }
    if (ec) co_return util::Error::FromCode(ec, util::Sprintf("read %s: %s", from->RemoteAddr(), ec.message()));
  }
}

}  // namespace

Addr ServiceIP() {
  static const Addr addr = *Addr::Parse("100.100.100.100");
  return addr;
}
Addr ServiceIPv6() {
  static const Addr addr = *Addr::Parse("fd7a:115c:a1e0::53");
  return addr;
}
bool IsServiceIP(Addr addr) { return addr == ServiceIP() || addr == ServiceIPv6(); }

// A connection attempt in flight: released when its last holder lets go
// (the handshake completed and the handler ran, or the attempt died).
struct Impl::InFlight {
  // The weak pointer lets a guard outlive the Impl without keeping it alive; if the Impl is gone,
  // there is nothing to release.
  InFlight(std::weak_ptr<Impl> i, FlowKey k) : impl(std::move(i)), key(k) {}
  ~InFlight() {
    if (auto i = impl.lock()) i->ReleaseInFlight(key);
  }
  std::weak_ptr<Impl> impl;
  FlowKey key;
};

// Keeps the in-flight guard alive while a forward dial runs; removing the map entry, in Close or
// when the dial finishes, drops it.
struct Impl::PendingForward {
  std::shared_ptr<InFlight> guard;
};

Impl::Impl(asio::any_io_executor executor, Config config)
    : executor_(executor),
      config_(std::move(config)),
      logf_(config_.Logf),
      ctx_(util::Context::Background(executor).WithCancel()) {
  // A positive LX_DEBUG_MTU overrides mtu_, capped at kMaxMTU: 9000 becomes 1976. Values that are
  // not numbers or not positive leave mtu_ unchanged.
  if (auto v = ParseEnvInt(util::EnvString("LX_DEBUG_MTU")); v && *v > 0)
    mtu_ = static_cast<uint16_t>(std::min<int64_t>(*v, kMaxMTU));
  // Only a port in 0..65535 is accepted; otherwise loopback_port_ stays unchanged.
  if (auto v = ParseEnvInt(util::EnvString("LX_DEBUG_NETSTACK_LOOPBACK_PORT")); v && *v >= 0 && *v <= 65535)
    loopback_port_ = static_cast<uint16_t>(*v);
}

util::Result<std::shared_ptr<Impl>> Impl::Create(asio::any_io_executor executor, Config config) {
  if (!config.Logf.enabled()) return util::Error::New("nil logger");
  std::shared_ptr<Impl> impl(new Impl(executor, std::move(config)));
  Options options;
  options.MTU = impl->mtu_;
  options.OutboundQueue = kQueueCapacity;
  options.Logf = impl->logf_;
  options.KeepAlive = true;
  // Keepalive idle and interval take durations like "30s"; zero, unparsable or unset values leave
  // Options as it was.
  if (auto d = ParseEnvDuration(util::EnvString("LX_NETSTACK_KEEPALIVE_IDLE")); d && d->count() > 0)
    options.KeepAliveIdle = *d;
  if (auto d = ParseEnvDuration(util::EnvString("LX_NETSTACK_KEEPALIVE_INTERVAL")); d && d->count() > 0)
    options.KeepAliveInterval = *d;
  auto stack = Stack::Create(executor, std::move(options));
  if (!stack) return util::Errorf("could not create netstack NIC: %v", stack.error());
  impl->stack_ = std::move(*stack);

  std::weak_ptr<Impl> weak = impl;
  // The callbacks hold only weak pointers, so the stack does not keep the Impl alive; once the
  // Impl is gone, packets are routed to the WireGuard queue, whose sink then drops them.
  impl->stack_->SetQueueRouter([weak](std::span<const uint8_t> p) -> size_t {
    auto self = weak.lock();
    return self ? self->OutboundQueueForPacket(p) : kQueueToWireGuard;
  });
  impl->stack_->SetQueueBatchSink(kQueueToWireGuard, [weak](std::span<const std::span<const uint8_t>> packets) {
    auto self = weak.lock();
    if (!self) return;
    // The batch writer wins when set; SetWriteToWireGuard clears it, so a single-packet writer set
    // later takes over. With neither set, packets are dropped.
    if (self->write_to_wireguard_batch_) {
      self->write_to_wireguard_batch_(packets);
    } else if (self->write_to_wireguard_) {
      for (std::span<const uint8_t> p : packets) self->write_to_wireguard_(p);
    }
  });
  impl->stack_->SetQueueSink(kQueueToHost, [weak](std::span<const uint8_t> p) {
    if (auto self = weak.lock(); self && self->write_to_host_) self->write_to_host_(p);
  });
  // Packets for the node's own addresses go straight back in.
  impl->stack_->SetQueueSink(kQueueLoopback, [weak](std::span<const uint8_t> p) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    // Unparsable packets are dropped. current_packet_ is set around the injection so that a TCP
    // flow it triggers can copy the SYN for forwarding.
    if (auto info = ParsePacket(p)) {
      self->current_packet_ = p;
      self->stack_->InjectParsed(p, *info);
      self->current_packet_ = {};
    }
  });
  return impl;
}

Impl::~Impl() { Close(); }

void Impl::SetWriteToWireGuard(OutboundFunc fn) {
  write_to_wireguard_ = std::move(fn);
  write_to_wireguard_batch_ = nullptr;
}
void Impl::SetWriteToHost(OutboundFunc fn) { write_to_host_ = std::move(fn); }

util::Error Impl::Start(Backend backend) {
  // Start runs once and not after Close; until it installs the flow handlers, no flow is served.
  if (ready_) return util::Error::New("already started");
  if (closed_) return util::Errorf("netstack: %w", util::ErrClosed());
  backend_ = std::move(backend);
  std::weak_ptr<Impl> weak = weak_from_this();
  stack_->SetTCPFlowHandler([weak](AddrPort src, AddrPort dst) -> TCPFlowDecision {
    auto self = weak.lock();
    return self ? self->OnNewTCPFlow(src, dst) : TCPFlowDecision();
  });
  stack_->SetUDPFlowHandler([weak](AddrPort src, AddrPort dst) -> UDPHandler {
    auto self = weak.lock();
    return self ? self->OnNewUDPFlow(src, dst) : nullptr;
  });
  ready_ = true;
  return {};
}

void Impl::Close() {
  // Repeat calls do nothing; the destructor also lands here.
  if (closed_) return;
  closed_ = true;
  // Cancelling ctx_ also ends the forward dials, DNS reads and UDP flows whose contexts derive
  // from it.
  ctx_.Cancel();
  // Clearing pending forwards drops their guards; a dial that finishes later finds no entry and
  // closes its connection.
  pending_forwards_.clear();
  decided_.clear();
  if (stack_) stack_->Close();
}

bool Impl::IsLocalIP(Addr addr) const { return own_ips_.contains(addr); }

// Outbound routing.

size_t Impl::OutboundQueueForPacket(std::span<const uint8_t> packet) const {
  // Packets whose addresses cannot be read go to WireGuard. The self-service check comes before
  // the host rule, which would otherwise send the service's replies to a node client out to the
  // host.
  auto addrs = PacketAddrs(packet);
  if (!addrs) return kQueueToWireGuard;
  auto [src, dst] = *addrs;
  if (IsSelfServiceFlow(packet, src, dst)) return kQueueLoopback;
  if (ShouldSendToHost(src, dst)) return kQueueToHost;
  if (own_ips_.contains(dst)) return kQueueLoopback;
  return kQueueToWireGuard;
}

bool Impl::IsSelfServiceFlow(std::span<const uint8_t> packet, Addr src, Addr dst) const {
  constexpr auto kIdle = std::chrono::minutes(10);
  // Flows from one of the node's own addresses to the service IP are remembered, so their replies
  // can be told apart from replies to clients on the host.
  const bool to_service = IsServiceIP(dst) && own_ips_.contains(src);
  const bool from_service = IsServiceIP(src) && own_ips_.contains(dst);
  if (!to_service && !from_service) return false;
  auto info = ParsePacket(packet);
  if (!info || !info->transport) return false;
  FlowKey key{AddrPort(src, info->src_port), AddrPort(dst, info->dst_port)};
  // Entries are keyed in the client-to-service direction; a reply swaps its endpoints to find the
  // same entry.
  if (from_service) std::swap(key.src, key.dst);
  const auto now = std::chrono::steady_clock::now();
  auto it = self_service_flows_.find(key);
  if (it == self_service_flows_.end()) {
    if (!to_service) return false;  // an answer to a host-side client
    // At 1024 entries, those idle over ten minutes are pruned before adding; if none is that old,
    // the map grows anyway.
    if (self_service_flows_.size() >= 1024) {
      std::erase_if(self_service_flows_, [&](const auto& kv) { return now - kv.second > kIdle; });
    }
    it = self_service_flows_.emplace(key, now).first;
  }
  it->second = now;
  return true;
}

bool Impl::ShouldSendToHost(Addr src, Addr dst) const {
  // Any packet from the service IP goes to the host, as does one from a VIP service address to one
  // of the node's own addresses.
  if (IsServiceIP(src)) return true;
  return IsVIPServiceIP(src) && own_ips_.contains(dst);
}

// Inbound packets.

bool Impl::InjectInbound(std::span<const uint8_t> packet) {
  // true means the packet is taken here, even if dropped; false means it is not handled. Before
  // Start or after Close, every packet is swallowed.
  if (!ready_ || closed_) return true;
  auto info = ParsePacket(packet);
  if (!info) {
    stack_->InjectInbound(packet);  // counted there as malformed
    return true;
  }
  if (!ShouldProcessInbound(*info)) return false;
  // Echo requests to hosts beyond the mesh would need a real ping from
  // this host; they are dropped.
  if (info->IsEchoRequest() && !own_ips_.contains(info->dst) && !IsServiceIP(info->dst)) return true;
  current_packet_ = packet;
  stack_->InjectParsed(packet, *info);
  current_packet_ = {};
  return true;
}

bool Impl::ShouldProcessInbound(const PacketInfo& info) {
  bool own = own_ips_.contains(info.dst);
  if (info.transport && info.proto == kProtoTCP && own && backend_) {
    // The peerapi port for the destination's address family is refreshed on a bare SYN (SYN
    // without ACK) and kept for the connection's later packets.
    uint16_t& remembered = info.dst.Is4() ? peerapi_port4_ : peerapi_port6_;
    if ((info.tcp_flags & (kTCPSyn | kTCPAck)) == kTCPSyn && backend_->PeerAPIPort)
      remembered = backend_->PeerAPIPort(info.dst);
    if (remembered != 0 && info.dst_port == remembered) return true;
    if (backend_->ShouldInterceptTCPPort && backend_->ShouldInterceptTCPPort(info.dst_port)) return true;
  }
  if (IsVIPServiceIP(info.dst)) {
    if (info.IsEchoRequest()) return true;
    AddrPort src(info.src, info.src_port), dst(info.dst, info.dst_port);
    // TCP to a VIP address is taken only if its service is active and the backend intercepts the
    // port.
    if (info.transport && info.proto == kProtoTCP) {
      auto it = ip_service_map_.find(info.dst);
      return active_vip_services_.contains(it->second) && backend_ && backend_->ShouldInterceptTCPPort &&
             backend_->ShouldInterceptTCPPort(info.dst_port);
    }
    // Other traffic to a VIP address is taken only if it belongs to an existing UDP endpoint.
    return info.transport && info.proto == kProtoUDP && stack_->HasUDPEndpoint(src, dst);
  }
  // Then the config decides: own addresses, subnet traffic, or otherwise only packets matching an
  // existing transport endpoint in the stack.
  if (config_.ProcessLocalIPs && own) return true;
  if (config_.ProcessSubnets && !own) return true;
  if (config_.CheckLocalTransportEndpoints && info.transport) {
    AddrPort src(info.src, info.src_port), dst(info.dst, info.dst_port);
    if (info.proto == kProtoTCP) return stack_->HasTCPEndpoint(src, dst);
    if (info.proto == kProtoUDP) return stack_->HasUDPEndpoint(src, dst);
  }
  return false;
}

bool Impl::HandleLocalPacket(std::span<const uint8_t> packet) {
  if (!ready_ || closed_) return true;
  auto info = ParsePacket(packet);
  if (!info) return false;
  // Only service-IP packets and TCP to an active VIP service are taken here; other traffic to a
  // VIP address is swallowed, and the rest returns false.
  bool take = IsServiceIP(info->dst);
  if (!take && IsVIPServiceIP(info->dst)) {
    if (!info->transport || info->proto != kProtoTCP) return true;  // dropped silently
    take = active_vip_services_.contains(ip_service_map_.at(info->dst));
  }
  if (!take) return false;
  current_packet_ = packet;
  stack_->InjectParsed(packet, *info);
  current_packet_ = {};
  return true;
}

// Addresses.

void Impl::UpdateNetstackIPs(const netmap::NetworkMap& nm) {
  // The local address set and the stack's address list are rebuilt from scratch on each netmap.
  own_ips_.clear();
  std::vector<Prefix> wanted;
  for (const Prefix& p : nm.SelfNode.Addresses) {
    if (!p.IsValid()) {
      logf_("netstack: [unexpected] skipping invalid IP (%v/%v)", p.addr(), p.bits());
      continue;
    }
    own_ips_.insert(p.addr());
    wanted.push_back(p);
  }
  ip_service_map_ = nm.GetIPVIPServiceMap();
  // Each VIP service address is registered as a single-host prefix, /32 or /128.
  for (const auto& [addr, name] : ip_service_map_) wanted.emplace_back(addr, addr.BitLen());
  // Subnet routes need no registering: the stack takes packets for any
  // destination.
  const std::vector<Prefix>& current = stack_->Addresses();
  // These two loops only log the difference; SetAddresses then replaces the whole list.
  for (const Prefix& p : current)
    if (std::find(wanted.begin(), wanted.end(), p) == wanted.end()) logf_("[v2] netstack: deregistered IP %s", p);
  for (const Prefix& p : wanted)
    if (std::find(current.begin(), current.end(), p) == current.end()) logf_("[v2] netstack: registered IP %s", p);
  stack_->SetAddresses(std::move(wanted));
}

void Impl::UpdateIPServiceMappings(std::map<Addr, std::string> ip_to_service) {
  for (auto& [addr, name] : ip_to_service)
    if (!ValidServiceName(name)) name.clear();
  ip_service_map_ = std::move(ip_to_service);
}

void Impl::UpdateActiveVIPServices(std::vector<std::string> names) {
  active_vip_services_.clear();
  for (std::string& name : names) active_vip_services_.insert(ValidServiceName(name) ? std::move(name) : "");
}

// New TCP connections.

TCPFlowDecision Impl::OnNewTCPFlow(AddrPort src, AddrPort dst) {
  FlowKey key{src, dst};
  // A decision recorded by DialForward is used once: it answers the stack's second query for the
  // replayed SYN, ahead of every check below.
  if (auto it = decided_.find(key); it != decided_.end()) {
    TCPFlowDecision decision = std::move(it->second);
    decided_.erase(it);
    return decision;
  }
  if (!ready_ || closed_) return {};
  // A SYN seen again while the first is still being handled.
  if (packets_in_flight_.contains(key)) return TCPFlowDecision::Ignore();
  auto client = conns_in_flight_by_client_.find(src.addr());
  size_t in_flight = client == conns_in_flight_by_client_.end() ? 0 : client->second;
  // Per-client and global caps on concurrent attempts; over a cap the SYN is ignored, and the
  // per-client log is limited to once a second.
  if (in_flight >= kMaxInFlightPerClient) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_per_client_log_ >= std::chrono::seconds(1)) {
      last_per_client_log_ = now;
      logf_("netstack: ignoring a new TCP connection from %v to %v because the client already has %d in-flight "
            "connections",
            src, dst, in_flight);
    }
    Metric("netstack_tcp_forward_dropped_attempts_per_client").Add();
    ++forward_in_flight_per_client_dropped_;
    return TCPFlowDecision::Ignore();
  }
  if (packets_in_flight_.size() >= kMaxInFlightConnectionAttempts) {
    Metric("netstack_tcp_forward_dropped_attempts").Add();
    return TCPFlowDecision::Ignore();
  }
  // The guard's destructor undoes both counters, so from here on the guard must be handed on or
  // allowed to die.
  packets_in_flight_.insert(key);
  ++conns_in_flight_by_client_[src.addr()];
  auto guard = std::make_shared<InFlight>(weak_from_this(), key);
  return AcceptTCP(src, dst, std::move(guard));
}

void Impl::ReleaseInFlight(const FlowKey& key) {
  // Erasing first makes a second release a no-op; the per-client count is removed when it reaches
  // zero.
  if (packets_in_flight_.erase(key) == 0) return;
  auto it = conns_in_flight_by_client_.find(key.src.addr());
  if (it != conns_in_flight_by_client_.end() && --it->second == 0) conns_in_flight_by_client_.erase(it);
}

TCPFlowDecision Impl::AcceptTCP(AddrPort src, AddrPort dst, std::shared_ptr<InFlight> guard) {
  // The in-flight record lasts until the handler has the connection.
  auto hand_to = [&guard](TCPHandler handler) -> TCPFlowDecision {
    return TCPHandler([guard, handler = std::move(handler)](std::unique_ptr<util::Conn> conn) {
      handler(std::move(conn));
    });
  };
  bool service = IsServiceIP(dst.addr());
  // Order of precedence: DNS on the service IP, the backend's per-destination handler, the
  // flow-claim hook, then forwarding.
  if (service && dst.port() == 53) {
    if (!dns_.ServeTCP) return {};
    return hand_to(dns_.ServeTCP);
  }
  if (backend_ && backend_->TCPHandlerForDst) {
    if (TCPHandler handler = backend_->TCPHandlerForDst(src, dst)) return hand_to(std::move(handler));
  }
  if (get_tcp_handler_for_flow_) {
    FlowClaim<TCPHandler> claim = get_tcp_handler_for_flow_(src, dst);
    if (claim.intercept) {
      // An intercepting claim with no handler returns an empty decision instead of forwarding.
      if (!claim.handler) return {};
      return hand_to(std::move(claim.handler));
    }
  }
  std::string port = std::to_string(dst.port());
  if (service) {
    if (loopback_port_ && *loopback_port_ == dst.port())
      return ForwardTCP(src, dst, util::JoinHostPort(dst.addr().Is4() ? "127.0.0.1" : "::1", port), guard);
    return {};
  }
  if (IsVIPServiceIP(dst.addr())) return {};
  if (lxaddr::IsMeshIP(dst.addr())) return ForwardTCP(src, dst, util::JoinHostPort("127.0.0.1", port), guard);
  return ForwardTCP(src, dst, dst.String(), guard);
}

// The host connection is dialled before the handshake completes: the SYN
// is held back and fed in again once the dial has decided.
TCPFlowDecision Impl::ForwardTCP(AddrPort src, AddrPort dst, std::string target, std::shared_ptr<InFlight> guard) {
  // The raw SYN is needed for the replay; when no injection is under way, the flow gets an empty
  // decision.
  if (current_packet_.empty()) return {};
  FlowKey key{src, dst};
  auto pending = std::make_shared<PendingForward>();
  pending->guard = std::move(guard);
  pending_forwards_[key] = pending;
  std::vector<uint8_t> syn(current_packet_.begin(), current_packet_.end());
  std::shared_ptr<Impl> self = shared_from_this();
  asio::co_spawn(executor_, DialForward(self, key, std::move(target), std::move(syn)), asio::detached);
  // The SYN is ignored for now; DialForward injects it again once the dial has finished.
  return TCPFlowDecision::Ignore();
}

asio::awaitable<void> Impl::DialForward(std::shared_ptr<Impl> self, FlowKey key, std::string target,
                                        std::vector<uint8_t> syn) {
  util::Context ctx = self->ctx_.WithTimeout(kForwardDialTimeout);
  // Config.ForwardDial, when set, replaces plain host TCP dialing.
  ForwardDialFunc dial = self->config_.ForwardDial ? self->config_.ForwardDial : ForwardDialFunc(&HostDial);
  auto dialed = co_await dial(ctx, target);
  auto it = self->pending_forwards_.find(key);
  // After Close there is no pending record: the dialed connection is closed and nothing is
  // replayed.
  if (it == self->pending_forwards_.end() || self->closed_) {
    if (dialed) (*dialed)->Close().IgnoreError();
    co_return;
  }
  std::shared_ptr<PendingForward> pending = std::move(it->second);
  self->pending_forwards_.erase(it);
  if (!dialed) {
    self->logf_("netstack: could not connect to local backend server at %s: %v", target, dialed.error());
    // A failed dial records a default decision for the replayed SYN.
    self->decided_[key] = TCPFlowDecision();
  } else {
    std::shared_ptr<util::Conn> host = std::move(*dialed);
    std::weak_ptr<Impl> weak = self;
    // On success the handler proxies the accepted mesh connection to the host connection; the
    // guard stays with the handler until the stack drops it.
    self->decided_[key] = TCPHandler([guard = pending->guard, host, weak, target](std::unique_ptr<util::Conn> c) {
      auto impl = weak.lock();
      if (!impl) return;
      std::shared_ptr<util::Conn> mesh = std::move(c);
      asio::co_spawn(impl->executor_, Proxy(impl->logf_, mesh, host, target), asio::detached);
    });
  }
  // From here the guard survives only inside a success handler; after a failed dial it is released
  // before the replay.
  pending.reset();
  // Replaying with current_packet_ set reaches OnNewTCPFlow, which takes the recorded decision
  // first.
  self->current_packet_ = syn;
  self->stack_->InjectInbound(syn);
  self->current_packet_ = {};
  // The stack may not have asked again (the client gave up meanwhile);
  // the host connection then closes with the unused decision.
  self->decided_.erase(key);
}

asio::awaitable<void> Impl::Proxy(util::Logf logf, std::shared_ptr<util::Conn> mesh, std::shared_ptr<util::Conn> host,
                                  std::string target) {
  // running counts the two copy coroutines, and the last one to finish sets done. Both lambdas use
  // locals of this frame, so Proxy waits for both.
  int running = 2;
  util::Event done(co_await asio::this_coro::executor);
  auto copy = [&](std::shared_ptr<util::Conn> from, std::shared_ptr<util::Conn> to) -> asio::awaitable<void> {
    util::Error err = co_await CopyHalf(from, to);
    if (err) {
      logf("proxy connection closed with error: %v", err);
      // One broken direction ends both.
      mesh->Close().IgnoreError();
      host->Close().IgnoreError();
    }
    if (--running == 0) done.Set();
  };
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, copy(mesh, host), asio::detached);
  asio::co_spawn(executor, copy(host, mesh), asio::detached);
  co_await done.Wait();
  // Both are closed after a clean finish too, since half-closes alone leave the sockets open.
  mesh->Close().IgnoreError();
  host->Close().IgnoreError();
  logf("[v2] netstack: forwarder connection to %s closed", target);
}

// New UDP flows.

UDPHandler Impl::OnNewUDPFlow(AddrPort src, AddrPort dst) {
  if (!ready_ || closed_) return nullptr;
  std::weak_ptr<Impl> weak = weak_from_this();
  if (IsServiceIP(dst.addr())) {
    // Port 53 on the service IP goes to the DNS server; the debug loopback port forwards to
    // localhost; other service ports are refused.
    if (dst.port() == 53) {
      if (!dns_.Query) return nullptr;
      return [weak](std::unique_ptr<UDPConn> conn) {
        if (auto self = weak.lock())
          asio::co_spawn(self->executor_, ServeDNSUDP(self, std::move(conn)), asio::detached);
      };
    }
    if (loopback_port_ && *loopback_port_ == dst.port())
      return ForwardUDP(dst, AddrPort(*Addr::Parse(dst.addr().Is4() ? "127.0.0.1" : "::1"), dst.port()));
    return nullptr;
  }
  if (get_udp_handler_for_flow_) {
    FlowClaim<UDPHandler> claim = get_udp_handler_for_flow_(src, dst);
    // An intercepting claim wins even with a null handler, which refuses the flow.
    if (claim.intercept) return std::move(claim.handler);
  }
  if (IsVIPServiceIP(dst.addr())) return nullptr;
  if (lxaddr::IsMeshIP(dst.addr())) return ForwardUDP(dst, AddrPort(*Addr::Parse("127.0.0.1"), dst.port()));
  return ForwardUDP(dst, dst);
}

asio::awaitable<void> Impl::ServeDNSUDP(std::shared_ptr<Impl> self, std::unique_ptr<UDPConn> conn) {
  std::vector<uint8_t> buf(kMaxMTU);
  for (;;) {
    // Each read gets a fresh 150 ms deadline, so the loop ends once the client is quiet that long;
    // deadline and cancellation end it without logging.
    util::Context ctx = self->ctx_.WithTimeout(kDNSReadTimeout);
    auto got = co_await conn->ReadFrom(buf, ctx);
    if (!got) {
      if (!got.error().Is(util::ErrDeadlineExceeded()) && !got.error().Is(util::ErrCanceled()))
        self->logf_("dns udp read: %v", got.error());
      break;
    }
    // Read again for each query, so clearing the DNS server ends the loop at the next datagram.
    auto query_fn = self->dns_.Query;
    if (!query_fn) break;
    std::vector<uint8_t> query(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(got->first));
    std::string network = "udp";
    AddrPort from = got->second;
    auto answer = co_await query_fn(std::move(query), std::move(network), from);
    if (!answer) {
      self->logf_("dns udp query: %v", answer.error());
      break;
    }
    if (util::Error err = conn->WriteTo(*answer, from)) {
      self->logf_("dns udp write: %v", err);
      break;
    }
  }
}

// A host UDP socket for the flow, on the flow's source port where that is
// free, carrying datagrams both ways until the flow is idle.
UDPHandler Impl::ForwardUDP(AddrPort dst, AddrPort target) {
  std::weak_ptr<Impl> weak = weak_from_this();
  return [weak, dst, target](std::unique_ptr<UDPConn> conn) {
    auto self = weak.lock();
    if (!self) return;
    asio::co_spawn(self->executor_, ForwardUDPFlow(self, std::move(conn), dst, target), asio::detached);
  };
}

asio::awaitable<void> Impl::ForwardUDPFlow(std::shared_ptr<Impl> self, std::unique_ptr<UDPConn> conn, AddrPort dst,
                                           AddrPort target) {
  namespace ip = asio::ip;
  util::Logf logf = self->logf_;
  auto executor = co_await asio::this_coro::executor;
  AddrPort client = conn->RemoteAddr();
  // The host socket's family follows the target's address.
  ip::address host_ip = ip::make_address(target.addr().String());
  ip::udp::socket sock(executor);
  boost::system::error_code ec;
  sock.open(host_ip.is_v4() ? ip::udp::v4() : ip::udp::v6(), ec);
  if (!ec) {
    // The bind keeps the client's source port where possible; if it is taken, port 0 lets the
    // system pick one.
    sock.bind(ip::udp::endpoint(host_ip.is_v4() ? ip::address(ip::address_v4::any()) : ip::address(ip::address_v6::any()),
                                client.port()),
              ec);
    if (ec) {
      logf("netstack: could not bind local port %v: %v, trying again with random port", client.port(), ec.message());
      sock.bind(ip::udp::endpoint(host_ip.is_v4() ? ip::udp::v4() : ip::udp::v6(), 0), ec);
    }
  }
  // connect fixes the peer, so the socket sends only to the target and receives only its
  // datagrams.
  if (!ec) sock.connect(ip::udp::endpoint(host_ip, target.port()), ec);
  if (ec) {
    logf("netstack: could not create UDP socket, preventing forwarding to %v: %v", target, ec.message());
    co_return;
  }
  // DNS flows idle out after 30 s, others after 120 s.
  const auto idle = dst.port() == 53 ? std::chrono::seconds(30) : std::chrono::seconds(120);
  // flow ends when either direction ends, when the idle timer fires, or on Close through ctx_.
  util::Context flow = self->ctx_.WithCancel();
  auto last = std::chrono::steady_clock::now();
  int running = 2;
  util::Event done(executor);

  auto from_mesh = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65535);
    for (;;) {
      auto got = co_await conn->ReadFrom(buf, flow);
      if (!got) {
        if (!flow.Done()) logf("read packet from %s failed: %v", client, got.error());
        break;
      }
      // Each datagram in either direction pushes the idle deadline back.
      last = std::chrono::steady_clock::now();
      auto [wec, n] = co_await sock.async_send(asio::buffer(buf.data(), got->first), asio::as_tuple(asio::use_awaitable));
      if (wec) {
        logf("write packet to %s failed: %v", target, wec.message());
        break;
      }
    }
    flow.Cancel();
    if (--running == 0) done.Set();
  };
  auto from_host = [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(65535);
    // The scope turns cancellation of flow into cancellation of the pending receive.
    util::CancelScope scope(flow);
    for (;;) {
      auto [rec, n] = co_await sock.async_receive(asio::buffer(buf), scope.token());
      if (rec) {
        if (!flow.Done()) logf("read packet from %s failed: %v", target, rec.message());
        break;
      }
      last = std::chrono::steady_clock::now();
      if (util::Error err = conn->WriteTo(std::span(buf.data(), n))) {
        logf("write packet to %s failed: %v", client, err);
        break;
      }
    }
    flow.Cancel();
    if (--running == 0) done.Set();
  };
  asio::co_spawn(executor, from_mesh(), asio::detached);
  asio::co_spawn(executor, from_host(), asio::detached);
  asio::steady_timer timer(executor);
  // The timer is rearmed from the latest activity. Example: idle 120 s, last at t=0, a packet at
  // t=100; the check at t=120 fails, and the next wait runs to t=220.
  while (!flow.Done()) {
    timer.expires_at(last + idle);
    util::CancelScope scope(flow);
    co_await timer.async_wait(scope.token());
    if (std::chrono::steady_clock::now() >= last + idle) flow.Cancel();
  }
  while (running > 0) co_await done.Wait();
  conn->Close().IgnoreError();
}

}  // namespace netstack

namespace netstack {

// Connections from the node itself.

boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Impl::DialContextTCPWithBind(
    util::Context ctx, util::netip::Addr local, util::netip::AddrPort remote) {
  // The local copy keeps the stack alive across the suspension even if stack_ changes meanwhile.
  std::shared_ptr<Stack> stack = stack_;
  co_return co_await stack->DialContextTCPWithBind(std::move(ctx), local, remote);
}

util::Result<std::unique_ptr<util::Conn>> Impl::DialContextUDPWithBind(util::netip::Addr local,
                                                                       util::netip::AddrPort remote) {
  // Local port 0 lets the stack pick the port; the UDP endpoint is wrapped to present the general
  // Conn interface.
  auto conn = stack_->DialContextUDPWithBind(util::netip::AddrPort(local, 0), remote);
  if (!conn) return conn.error();
  return UDPConnAsConn(executor_, std::move(*conn));
}

util::Result<std::unique_ptr<util::Listener>> Impl::ListenTCP(std::string_view network, std::string_view address) {
  return stack_->ListenTCP(network, address);
}

}  // namespace netstack
