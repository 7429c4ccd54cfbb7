/*
 * Runs a peer-to-peer UDP connection for a WireGuard engine over one IPv4 and one IPv6 socket,
 * plus relayed "zeze" connections. The sockets are bound with port fallback, and each gets a
 * receive coroutine that sorts datagrams into STUN, disco or WireGuard traffic; WireGuard traffic
 * goes to receiveFunc_ with an endpoint resolved from the peer map. Outgoing WireGuard batches go
 * through Send to an endpoint or lazyEndpoint, and single packets go through sendAddr either to a
 * socket or onto a zeze write queue. Network map calls keep peersByID_ and peerMap_ in step. Conn
 * must be created with New, and closing_ is set before the sockets are closed so the receive loops
 * stop.
 */
#include "wgengine/magicsock/magicsock.h"

#include <algorithm>
#include <random>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/envknob.h"
#include "util/format.h"
#include "util/panic.h"
#include "util/sockopt.h"
#include "zeze/zezehttp/client.h"
#include "wgengine/magicsock/debugknobs.h"

namespace magicsock {

namespace {

using udp = asio::ip::udp;

// 7 << 20 is 7,340,032 bytes, requested for both the read and the write buffer of every bound
// socket; if the kernel refuses, the failure is only logged.
constexpr int kSocketBufferSize = 7 << 20;  // 7 MiB
// The largest length a UDP header can carry; it sizes the zeze receive buffer.
constexpr size_t kMaxDatagram = 65535;
// maybeRebindOnError rebinds at most once per window: errors at 0 s, 3 s and 6 s rebind at 0 s and
// 6 s only.
constexpr std::chrono::seconds kRebindThrottle{5};

// A function-local static, so one Error is built once and returned by sendAddr and ParseEndpoint
// after Close.
const util::Error& errConnClosed() {
  static const util::Error e = util::Error::New("Conn closed");
  return e;
}

// IPv4 addresses use the four-byte form; every other address goes out as a full 16-byte IPv6
// address.
udp::endpoint toUDP(const netip::AddrPort& ap) {
  if (ap.addr().Is4()) return {asio::ip::address_v4(ap.addr().As4()), ap.port()};
  return {asio::ip::address_v6(ap.addr().As16()), ap.port()};
}

// IPv4-mapped IPv6 sources are unmapped, so the same peer reaches peerMap_ lookups and the
// endpoint cache as one plain IPv4 epAddr whichever socket received it.
netip::AddrPort fromUDP(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return {netip::Addr::V4(a.to_v4().to_bytes()), ep.port()};
  return {netip::Addr::V6(a.to_v6().to_bytes()).Unmap(), ep.port()};
}

// Formats ports for the logs, e.g. {41641, 0} gives "[41641 0]".
std::string portList(const std::vector<uint16_t>& ports) {
  std::string s = "[";
  for (size_t i = 0; i < ports.size(); i++) s += (i ? " " : "") + std::to_string(ports[i]);
  return s + "]";
}

// Compares position by position, so the same peers in another order count as different. A pair
// matches if both are the same view or both are non-null with equal nodes; a null and a non-null
// view never match.
bool samePeers(const std::vector<netmap::NodeView>& a, std::span<const netmap::NodeView> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i] == b[i]) continue;
    if (!a[i] || !b[i] || !(*a[i] == *b[i])) return false;
  }
  return true;
}

}  // namespace

// Only reachable through New, which wraps the object in a shared_ptr that shared_from_this needs
// later. A zero DiscoPrivate option gets a fresh disco key. identity_ ORs one random_device draw
// with a second one shifted up 32 bits.
Conn::Conn(asio::any_io_executor executor, Options options)
    : executor_(executor),
      logf_(*options.Logf),
      packetLogf_(logf_.ForPackets()),
      opts_(std::move(options)),
      connCtx_(util::Context::Background(executor).WithCancel()),
      zezeRecvBuf_(kMaxDatagram),
      port_(opts_.Port),
      discoPrivate_(opts_.DiscoPrivate.IsZero() ? key::NewDisco() : opts_.DiscoPrivate),
      initializedAt_(Clock::now()),
      identity_(std::random_device{}() | uint64_t{std::random_device{}()} << 32),
      peerMap_(logf_),
      periodicReSTUNTimer_(executor),
      zezeCleanupTimer_(executor) {
  // receiveLoop, bindSocket and receiveIP test network == "udp4" to choose the IPv4 behaviour, so
  // these strings must stay as they are.
  pconn4_.network = "udp4";
  pconn6_.network = "udp6";
  // Segmentation offload can be switched off, to compare or to work around a
  // kernel that mishandles it.
  const bool offload = !util::EnvBool("LX_DEBUG_DISABLE_UDP_OFFLOAD");
  // Each family gets its own batch I/O object, prepared again on every socket bindSocket installs.
  pconn4_.io = std::make_unique<UDPBatchIO>(offload);
  pconn6_.io = std::make_unique<UDPBatchIO>(offload);
  // The net checker runs on the same executor, so its callbacks below run alongside the receive
  // loops without extra locking.
  netChecker_ = std::make_shared<netcheck::Client>(executor);
  netChecker_->NetMon = opts_.NetMon;
  netChecker_->Logf = logf_;
  netChecker_->UseDNSCache = true;
  netChecker_->TLSExtraRootsPEM = opts_.ZEZEExtraRootsPEM;
  // STUN goes out through the socket whose port the peers will be told.
  netChecker_->SendPacket = [this](std::span<const uint8_t> pkt, const netip::AddrPort& dst) -> util::Result<size_t> {
    // Uses a synchronous send_to on the non-blocking socket of the destination's family. A missing
    // socket or a closed Conn gives an error instead of a send.
    auto& rc = connFor(dst.addr());
    if (!rc.sock || closed_) return util::Errorf("no %s socket", rc.network);
    boost::system::error_code ec;
    const size_t n = rc.sock->send_to(asio::buffer(pkt.data(), pkt.size()), toUDP(dst), 0, ec);
    if (ec) return util::Error::FromCode(ec);
    return n;
  };
  // receiveIP calls this for every datagram classified as STUN, so netcheck sees replies arriving
  // on the socket it sent from.
  receiveSTUN = [this](std::span<const uint8_t> pkt, const netip::AddrPort& src) {
    netChecker_->ReceiveSTUNPacket(pkt, src);
  };
}

Conn::~Conn() = default;

// A missing EventBus or NetMon is returned as an error, but a missing Logf panics. The publishers
// must exist before rebind because bindSocket publishes a PortUpdate. The port mapper is started
// first so bindSocket can pass it the bound IPv4 port. If binding fails, Close releases what was
// already set up.
util::Result<std::shared_ptr<Conn>> Conn::New(asio::any_io_executor executor, Options options) {
  if (!options.EventBus) return util::Error::New("magicsock.Options.EventBus must be non-nil");
  if (!options.Logf) util::Panic("must provide magicsock.Options.logf");
  if (!options.NetMon) return util::Error::New("magicsock.Options.NetMon must be non-nil");
  std::shared_ptr<Conn> c(new Conn(executor, std::move(options)));
  c->eventClient_ = c->opts_.EventBus->Client("magicsock.Conn");
  c->portUpdatePub_ = c->eventClient_->Publish<PortUpdate>();
  c->homeZEZEChangedPub_ = c->eventClient_->Publish<HomeZEZEChanged>();
  c->startPortMapper();
  if (util::Error err = c->rebind(PortFate::Keep)) {
    c->Close().IgnoreError();
    return err;
  }
  c->logf_("magicsock: disco key = %v", c->discoPrivate_.Public().ShortString());
  return c;
}

// ---------------------------------------------------------------------------
// Sockets.

util::Error Conn::rebind(PortFate fate) {
  // IPv6 is bound first and its failure is only logged; the call fails only when IPv4 cannot be
  // bound.
  if (util::Error err = bindSocket(pconn6_, fate)) logf_("magicsock: Rebind ignoring IPv6 bind failure: %v", err);
  if (util::Error err = bindSocket(pconn4_, fate)) return util::Errorf("magicsock: Rebind IPv4 failed: %w", err);
  return {};
}

// Binds one family by trying candidate ports in order: the preferred port, then the last bound
// port (only with PortFate::Keep), then 0 for any port. Each success replaces the socket, bumps
// the generation and starts the receive loop if it is not running.
util::Error Conn::bindSocket(RebindingUDPConn& rc, PortFate fate) {
  // Both knobs are read once per process; changing the environment later has no effect.
  static const bool alwaysZeze = util::EnvBool("LX_DEBUG_ALWAYS_USE_ZEZE");
  static const bool debugBind = util::EnvBool("LX_DEBUG_MAGICSOCK_BIND_SOCKET");
  // The one-entry endpoint cache belongs to the old socket, so it is cleared before any new bind.
  rc.cacheEP.reset();
  // This family is left without a socket and the call still succeeds; later sends to this family
  // see no socket and return false or nothing.
  if (alwaysZeze) {
    logf_("disabled %v per LX_DEBUG_ALWAYS_USE_ZEZE", rc.network);
    if (rc.sock) rc.sock->close();
    rc.sock.reset();
    return {};
  }
  if (debugBind) {
    logf_("magicsock: bindSocket: network=%q curPortFate=%v", rc.network, fate == PortFate::Keep ? "keep" : "drop");
  }
  // Only adjacent repeats are dropped. port_=41641 with a last port of 41641 under Keep gives
  // [41641 0]; port_=0 under Drop gives [0].
  std::vector<uint16_t> candidates;
  auto add = [&](uint16_t p) {
    if (candidates.empty() || candidates.back() != p) candidates.push_back(p);
  };
  if (port_ != 0) add(port_);
  if (fate == PortFate::Keep && rc.port != 0) add(rc.port);
  add(0);
  if (debugBind) logf_("magicsock: bindSocket: candidate ports: %+v", portList(candidates));

  const bool v4 = rc.network == "udp4";
  for (uint16_t port : candidates) {
    // The old socket is closed before each attempt so its port can be bound again. Its pending
    // read then fails, and receiveLoop retries on the new socket.
    if (rc.sock) {
      boost::system::error_code ignored;
      rc.sock->close(ignored);
      rc.sock.reset();
    }
    std::unique_ptr<udp::socket> s;
    util::Error err;
    if (opts_.TestOnlyPacketListener) {
      auto r = opts_.TestOnlyPacketListener(executor_, rc.network, port);
      if (r) {
        s = std::make_unique<udp::socket>(std::move(*r));
      } else {
        err = r.error();
      }
    } else {
      s = std::make_unique<udp::socket>(executor_);
      boost::system::error_code ec;
      s->open(v4 ? udp::v4() : udp::v6(), ec);
      // v6_only keeps the IPv6 socket off IPv4 traffic, so both families can hold the same port
      // number.
      if (!ec && !v4) s->set_option(asio::ip::v6_only(true), ec);
      if (!ec) s->bind(udp::endpoint(v4 ? udp::v4() : udp::v6(), port), ec);
      if (ec) {
        err = util::Error::FromCode(ec);
        s.reset();
      }
    }
    if (!s) {
      logf_("magicsock: unable to bind %v port %d: %v", rc.network, port, err);
      continue;
    }
    boost::system::error_code ec;
    // Read back from the socket because candidate 0 lets the kernel choose the port.
    const uint16_t bound = s->local_endpoint(ec).port();
    // Published on every successful bind, even when the port has not changed.
    portUpdatePub_->Publish(PortUpdate{bound, rc.network});
    s->set_option(udp::socket::receive_buffer_size(kSocketBufferSize), ec);
    if (ec) logf_("magicsock: failed to set UDP %v buffer size to %d: %v", "read", kSocketBufferSize, ec.message());
    s->set_option(udp::socket::send_buffer_size(kSocketBufferSize), ec);
    if (ec) logf_("magicsock: failed to set UDP %v buffer size to %d: %v", "write", kSocketBufferSize, ec.message());
    // Non-blocking, so sendAddr's synchronous send_to reports would_block instead of stalling the
    // executor.
    s->non_blocking(true, ec);
    util::PrepareManyPeerUDPSocket(*s);
    rc.io->Prepare(*s);
    rc.sock = std::move(s);
    // The generation lets a receive loop tell that its socket was replaced while it waited;
    // datagrams from the old socket are then dropped.
    rc.generation++;
    rc.port = bound;
    if (v4) opts_.HealthTracker.SetUDP4Unbound(false);
    if (v4 && portMapper_) portMapper_->SetLocalPort(bound);
    if (debugBind) logf_("magicsock: bindSocket: successfully listened %v port %d", rc.network, bound);
    // Does nothing if the loop is already running; that loop picks up the new socket on its next
    // pass.
    startReceiveLoop(rc);
    return {};
  }
  // Only the IPv4 family reports to the health tracker; an IPv6 failure stays silent apart from
  // the log.
  if (v4) opts_.HealthTracker.SetUDP4Unbound(true);
  return util::Errorf("failed to bind any ports (tried %v)", portList(candidates));
}

// Reports 0 while no socket is bound, even though the last port is remembered for PortFate::Keep.
uint16_t Conn::LocalPort() const { return pconn4_.sock ? pconn4_.port : 0; }
uint16_t Conn::LocalPortV6() const { return pconn6_.sock ? pconn6_.port : 0; }

// loopRunning allows one coroutine per RebindingUDPConn. The coroutine holds a shared_ptr, so the
// Conn lives at least until the loop ends.
void Conn::startReceiveLoop(RebindingUDPConn& rc) {
  if (rc.loopRunning || closing_) return;
  rc.loopRunning = true;
  auto self = shared_from_this();
  asio::co_spawn(executor_, receiveLoop(std::move(self), &rc), asio::detached);
}

asio::awaitable<void> Conn::receiveLoop(std::shared_ptr<Conn> self, RebindingUDPConn* rc) {
  auto& stats = self->opts_.HealthTracker.ReceiveFuncStats(rc->network == "udp4" ? health::Tracker::kReceiveIPv4
                                                                                  : health::Tracker::kReceiveIPv6);
  const std::string name = rc->network == "udp4" ? "ReceiveIPv4" : "ReceiveIPv6";
  for (;;) {
    // The socket is read again on every pass, so a socket installed by bindSocket is used without
    // starting a new loop.
    udp::socket* s = rc->sock.get();
    if (!s || self->closing_) break;
    // A new socket may sit at the old one's address: generations tell them apart.
    const uint64_t generation = rc->generation;
    stats.Enter();
    const boost::system::error_code ec = co_await rc->io->Receive(*s, rc->received);
    if (ec) {
      // A read on a socket that has been replaced meanwhile is retried on
      // the current one.
      if (rc->generation != generation && rc->sock) continue;
      if (self->closing_ || !rc->sock) break;
      // A datagram too large for the receive buffer is skipped and the loop goes on reading.
      if (ec == asio::error::message_size) continue;
      const util::Error err = util::Error::FromCode(ec);
      self->logf_("Receive func %s exiting with error: %T, %v", name, err, err);
      break;
    }
    // Stops partway through a batch once the socket has been replaced or closing has started.
    for (const ReceivedDatagram& d : rc->received) {
      if (rc->generation != generation || self->closing_) break;
      self->receiveIP(*rc, d.bytes, d.from);
    }
  }
  stats.Exit();
  // Clearing the flag lets a later bindSocket start a fresh loop after this one exits on an error.
  rc->loopRunning = false;
}

// Dispatch order matters: STUN first, then the Geneve header is stripped, then disco, and only
// then WireGuard data, which needs a private key and an open bind.
void Conn::receiveIP(RebindingUDPConn& rc, std::span<uint8_t> packet, const udp::endpoint& from) {
  const PacketClass cls = PacketLooksLike(packet);
  // A VNI of 0 marks a direct path; a Geneve header below replaces it with the relay's VNI.
  epAddr src{fromUDP(from), 0};
  if (cls.kind == PacketKind::STUN) {
    if (receiveSTUN) receiveSTUN(packet, src.ap);
    return;
  }
  bool control = false;
  if (cls.geneve) {
    auto h = GeneveHeader::Decode(packet);
    if (!h) {
      packetLogf_("[unexpected] geneve header decoding error: %v", h.error());
      return;
    }
    src.vni = h->VNI;
    control = h->Control;
    packet = packet.subspan(kGeneveHeaderLen);
  }
  if (cls.kind == PacketKind::Disco) {
    // Disco is handled before the private key check, so discovery works without a key; direct UDP
    // gives no sender node key, so an empty one is passed.
    handleDiscoMessage(packet, src, control, key::NodePublic(), "UDP socket");
    return;
  }
  if (privateKey_.IsZero() || !receiveFunc_) return;

  std::shared_ptr<endpoint> ep;
  // One-entry cache per socket. It hits only when the source epAddr matches and the endpoint's
  // numStopAndReset is unchanged since it was cached, so a stopped-and-reset endpoint forces a
  // fresh peer map lookup.
  if (rc.cacheAddr == src) {
    ep = rc.cacheEP.lock();
    if (ep && ep->numStopAndReset != rc.cacheGen) ep.reset();
  }
  if (!ep) {
    ep = peerMap_.endpointForEpAddr(src);
    if (ep) {
      rc.cacheAddr = src;
      rc.cacheEP = ep;
      rc.cacheGen = ep->numStopAndReset;
    }
  }
  const bool v4 = rc.network == "udp4";
  const Path path = src.HasVNI() ? (v4 ? Path::PeerRelayIPv4 : Path::PeerRelayIPv6)
                                 : (v4 ? Path::DirectIPv4 : Path::DirectIPv6);
  pathMetrics_.AddInbound(path, 1, static_cast<int64_t>(packet.size()));
  // An unknown source is handed to WireGuard as a lazyEndpoint with no endpoint, carrying only the
  // source address.
  if (!ep) {
    wireguard::EndpointPtr lazy = std::make_shared<lazyEndpoint>(weak_from_this(), nullptr, src);
    receiveFunc_(packet, lazy);
    return;
  }
  const Mono now = Clock::now();
  ep->lastRecvUDPAny = now;
  const bool isNew = ep->noteRecvActivity(src, now);
  // Only relayed packets take this branch, when the source path is new to the endpoint or the
  // packet starts a handshake; direct packets always reach WireGuard with the endpoint itself.
  if (src.HasVNI() && (isNew || IsWireGuardHandshakeInitiation(packet))) {
    wireguard::EndpointPtr lazy = std::make_shared<lazyEndpoint>(weak_from_this(), ep, src);
    receiveFunc_(packet, lazy);
    return;
  }
  wireguard::EndpointPtr wep = ep;
  receiveFunc_(packet, wep);
}

// Only broken-pipe-like errors and EPERM trigger a rebind; every other error code returns without
// action.
void Conn::maybeRebindOnError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  std::string reason;
  if (ec == errc::broken_pipe || ec == errc::not_connected || ec == errc::bad_file_descriptor ||
      ec == asio::error::shut_down) {
    reason = "broken-pipe";
  } else if (ec == errc::operation_not_permitted) {
    reason = "operation-not-permitted";
  } else {
    return;
  }
  const Mono now = Clock::now();
  if (lastErrRebind_ && now - *lastErrRebind_ < kRebindThrottle) {
    logf_("magicsock: not performing %q rebind due to throttle", reason);
    return;
  }
  lastErrRebind_ = now;
  logf_("magicsock: performing rebind due to %q", reason);
  Rebind();
  // The ReSTUN is posted, not called, so it runs after the failing send has returned.
  postReSTUN(reason);
}

// Every buffer reserves kGeneveHeaderLen bytes at its front. For a relay VNI the header is written
// into them and the whole buffer is sent; otherwise the reserved bytes are skipped. Any other
// offset is refused.
util::Error Conn::writeWireGuardBatchTo(const epAddr& dst, std::span<const std::span<uint8_t>> buffers,
                                        size_t offset) {
  if (offset != kGeneveHeaderLen) {
    return util::Errorf("RebindingUDPConn.WriteWireGuardBatchTo: [unexpected] offset (%d) != Geneve header length (%d)",
                        offset, kGeneveHeaderLen);
  }
  auto& rc = connFor(dst.ap.addr());
  // A family without a socket reports success, so WireGuard sees no error while nothing is sent.
  if (!rc.sock) return {};  // the family could not be bound: a black hole
  const udp::endpoint to = toUDP(dst.ap);
  // A member vector reused across calls, so a batch does not allocate once it has grown.
  std::vector<std::span<const uint8_t>>& datagrams = sendDatagrams_;
  datagrams.clear();
  int64_t bytes = 0;
  for (const auto& b : buffers) {
    if (dst.HasVNI()) {
      GeneveHeader h;
      h.Protocol = kGeneveProtocolWireGuard;
      h.VNI = dst.vni;
      if (util::Error err = h.Encode(b.first<kGeneveHeaderLen>())) return err;
      datagrams.push_back(b);
    } else {
      datagrams.push_back(b.subspan(offset));
    }
    bytes += static_cast<int64_t>(b.size() - offset);
  }
  boost::system::error_code ec;
  const auto packets = static_cast<int64_t>(rc.io->Send(*rc.sock, to, datagrams, ec));
  if (ec) {
    // Buffers not sent before the error are counted as dropped: 8 buffers with 5 sent counts 3.
    pathMetrics_.AddDroppedOutbound(static_cast<int64_t>(buffers.size()) - packets);
    maybeRebindOnError(ec);
    return util::Error::FromCode(ec, util::Sprintf("write to %v: %v", dst.String(), ec.message()));
  }
  if (packets < static_cast<int64_t>(buffers.size())) {
    // Dropped for want of room in the socket's buffer: counted by average size.
    bytes = bytes / static_cast<int64_t>(buffers.size()) * packets;
  }
  const bool v4 = dst.ap.addr().Is4();
  const auto& m = Metrics::Get();
  if (dst.HasVNI()) {
    pathMetrics_.AddOutbound(v4 ? Path::PeerRelayIPv4 : Path::PeerRelayIPv6, packets, bytes);
    m.SendPeerRelay.Add(packets);
  } else {
    pathMetrics_.AddOutbound(v4 ? Path::DirectIPv4 : Path::DirectIPv6, packets, bytes);
    m.SendUDP.Add(packets);
  }
  return {};
}

// Returns true once sent or queued, false when dropped without an error, and an error otherwise.
// For a zeze address the port field carries the region id used to find the write queue.
util::Result<bool> Conn::sendAddr(const epAddr& dst, const key::NodePublic& pubKey,
                                  std::span<const uint8_t> packet, bool isDisco) {
  const auto& m = Metrics::Get();
  if (!dst.IsZeze()) {
    auto& rc = connFor(dst.ap.addr());
    if (!rc.sock) return false;
    boost::system::error_code ec;
    rc.sock->send_to(asio::buffer(packet.data(), packet.size()), toUDP(dst.ap), 0, ec);
    if (!ec) return true;
    // A full socket buffer drops the packet quietly, without error metrics or a rebind.
    if (ec == asio::error::would_block) return false;
    (dst.HasVNI() ? m.SendPeerRelayError : m.SendUDPError).Add();
    maybeRebindOnError(ec);
    return util::Error::FromCode(ec, util::Sprintf("write to %v: %v", dst.String(), ec.message()));
  }
  if (closed_) return errConnClosed();
  auto q = zezeWriteChanForRegion(dst.ap.port(), pubKey);
  if (!q) {
    m.SendZezeErrorChan.Add();
    return false;
  }
  zezeWriteRequest r;
  r.addr = dst;
  r.pubKey = pubKey;
  r.b = q->CopyOf(packet);
  r.isDisco = isDisco;
  if (util::Error err = OfferZezeWrite(*q, std::move(r))) return err;
  return true;
}

// ---------------------------------------------------------------------------
// WireGuard's side.

util::Error Conn::OpenBind(ReceiveFunc fn) {
  // One receive function at a time; a second OpenBind fails until CloseBind clears it.
  if (receiveFunc_) return util::Error::New("magicsock: connBind already open");
  receiveFunc_ = std::move(fn);
  return {};
}

void Conn::CloseBind() { receiveFunc_ = nullptr; }

// A null fn leaves the bind closed, so receiveIP drops WireGuard packets.
void Conn::SetReceiveFunc(ReceiveFunc fn) {
  CloseBind();
  if (fn) (void)OpenBind(std::move(fn));
}

// While the network is down, every buffer in the call counts as dropped. Otherwise the endpoint's
// dynamic type picks between a known peer's send and a direct write to a lazyEndpoint's source.
util::Error Conn::Send(std::span<const std::span<uint8_t>> buffers, const wireguard::EndpointPtr& ep, size_t offset) {
  static const util::Error errNetworkDown = util::Error::New("magicsock: network down");
  const auto& m = Metrics::Get();
  const auto n = static_cast<int64_t>(buffers.size());
  m.SendData.Add(n);
  if (!networkUp_) {
    m.SendDataNetworkDown.Add(n);
    return errNetworkDown;
  }
  if (auto* e = dynamic_cast<endpoint*>(ep.get())) return e->send(buffers, offset);
  if (auto* l = dynamic_cast<lazyEndpoint*>(ep.get())) return writeWireGuardBatchTo(l->src(), buffers, offset);
  return util::Error::New("magicsock: [unexpected] endpoint of another bind");
}

// Only node keys of peers already in peerMap_ give an endpoint; a well-formed but unknown key is
// logged and returned as an error.
util::Result<wireguard::EndpointPtr> Conn::ParseEndpoint(std::string_view text) {
  auto k = key::ParseNodePublicUntyped(text);
  if (!k) return util::Errorf("magicsock: ParseEndpoint: parse failed on %q: %w", text, k.error());
  if (closed_) return errConnClosed();
  auto ep = peerMap_.endpointForNodeKey(*k);
  if (!ep) {
    logf_("[unexpected] magicsock: ParseEndpoint: unknown node key=%s", k->ShortString());
    return util::Errorf("magicsock: ParseEndpoint: unknown peer %q", text);
  }
  return wireguard::EndpointPtr(ep);
}

// ---------------------------------------------------------------------------
// Engine and backend.

void Conn::SetPrivateKey(const key::NodePrivate& k) {
  // There are three cases: the first key after none starts a ReSTUN, zeroing the key closes zeze
  // and resets every endpoint, and a new key only closes zeze. In each non-zero case the home
  // region is then reconnected under the new key.
  if (k == privateKey_) return;
  const bool hadKey = !privateKey_.IsZero();
  privateKey_ = k;
  publicKey_ = k.IsZero() ? key::NodePublic() : k.Public();
  if (!hadKey) {
    everHadKey_ = true;
    logf_("magicsock: SetPrivateKey called (init)");
    postReSTUN("set-private-key");
  } else if (k.IsZero()) {
    logf_("magicsock: SetPrivateKey called (zeroed)");
    closeAllZeze("zero-private-key");
    peerMap_.forEachEndpoint([](const std::shared_ptr<endpoint>& ep) { ep->stopAndReset(); });
  } else {
    logf_("magicsock: SetPrivateKey called (changed)");
    closeAllZeze("new-private-key");
  }
  if (myZeze_ != 0 && !k.IsZero()) {
    logf_("magicsock: private key changed, reconnecting to home zeze-%d", myZeze_);
    goZezeConnect(myZeze_);
  }
}

// PortFate::Drop keeps the previously bound port out of the candidates: a new port p tries [p 0],
// and 0 tries only [0].
void Conn::SetPreferredPort(uint16_t port) {
  if (port == port_) return;
  port_ = port;
  if (util::Error err = rebind(PortFate::Drop)) logf_("%v", err);
  peerMap_.forEachEndpoint([](const std::shared_ptr<endpoint>& ep) { ep->noteConnectivityChange(); });
}

void Conn::SetNetworkUp(bool up) {
  if (up == networkUp_) return;
  logf_("magicsock: SetNetworkUp(%v)", up);
  networkUp_ = up;
  if (up) {
    // Reconnects the remembered home region myZeze_; going down instead closes zeze and tells the
    // port mapper.
    goZezeConnect(myZeze_);
  } else {
    closeAllZeze("network-down");
    if (portMapper_) portMapper_->NoteNetworkDown();
  }
}

// After rebinding, each zeze connection is checked against the default route's prefixes. One
// without a local address or outside those prefixes is closed or reconnected; the rest are pinged
// with a three-second timeout. Without prefixes, zeze connections are left alone.
void Conn::Rebind() {
  Metrics::Get().RebindCalls.Add();
  if (util::Error err = rebind(PortFate::Keep)) {
    logf_("%v", err);
    return;
  }
  std::string ifName;
  std::vector<netip::Prefix> prefixes;
  if (opts_.DefaultRouteInterface) std::tie(ifName, prefixes) = opts_.DefaultRouteInterface();
  std::string ips = "[";
  for (size_t i = 0; i < prefixes.size(); i++) ips += (i ? " " : "") + prefixes[i].String();
  logf_("Rebind; defIf=%q, ips=%v", ifName, ips + "]");
  if (!prefixes.empty()) {
    std::vector<int> regions;
    // Region ids are copied first because closeOrReconnectZEZE can change activeZeze_ while the
    // loop runs.
    for (const auto& [id, ad] : activeZeze_) regions.push_back(id);
    for (int id : regions) {
      auto it = activeZeze_.find(id);
      if (it == activeZeze_.end()) continue;
      auto ad = it->second;
      auto local = ad->c->LocalAddr();
      if (!local) {
        closeOrReconnectZEZE(id, "rebind-no-localaddr");
        continue;
      }
      auto ap = netip::AddrPort::Parse(*local);
      const bool inDefault = ap && std::any_of(prefixes.begin(), prefixes.end(),
                                               [&](const netip::Prefix& p) { return p.Contains(ap->addr()); });
      if (!inDefault) {
        closeOrReconnectZEZE(id, "rebind-default-route-change");
        continue;
      }
      auto self = shared_from_this();
      auto ping = [](std::shared_ptr<Conn> self, int id, std::shared_ptr<activeZeze> ad) -> asio::awaitable<void> {
        util::Error err = co_await ad->c->Ping(self->connCtx_.WithTimeout(std::chrono::seconds(3)));
        if (err) {
          auto cur = self->activeZeze_.find(id);
          // Acts only if the region still maps to the connection that was pinged, so a connection
          // that replaced it meanwhile is left alone.
          if (cur != self->activeZeze_.end() && cur->second == ad) self->closeOrReconnectZEZE(id, "rebind-ping-fail");
          co_return;
        }
        self->logf_("post-rebind ping of ZEZE region %d okay", id);
      };
      asio::co_spawn(executor_, ping(std::move(self), id, std::move(ad)), asio::detached);
    }
  }
  peerMap_.forEachEndpoint([](const std::shared_ptr<endpoint>& ep) { ep->noteConnectivityChange(); });
}

void Conn::postReSTUN(std::string reason) {
  // The weak pointer keeps the posted task from holding the Conn alive; once the Conn is gone the
  // ReSTUN is skipped.
  asio::post(executor_, [w = weak_from_this(), reason = std::move(reason)] {
    if (auto c = w.lock()) c->ReSTUN(reason);
  });
}

// A second call returns at once. closing_ is set before endpoints stop and sockets close, so
// receive loops and startReceiveLoop stop instead of restarting; clearing receiveFunc_ drops any
// late WireGuard packets.
util::Error Conn::Close() {
  if (closed_) return {};
  if (eventClient_) eventClient_->Close();
  closing_ = true;
  zezeCleanupTimer_.cancel();
  zezeCleanupTimerArmed_ = false;
  periodicReSTUNTimer_.cancel();
  onEndpointRefreshed_.clear();
  peerMap_.forEachEndpoint([](const std::shared_ptr<endpoint>& ep) { ep->stopAndReset(); });
  closed_ = true;
  connCtx_.Cancel();
  closeAllZeze("conn-close");
  if (portMapper_) portMapper_->Close();
  for (auto* rc : {&pconn4_, &pconn6_}) {
    boost::system::error_code ignored;
    if (rc->sock) rc->sock->close(ignored);
  }
  receiveFunc_ = nullptr;
  return {};
}

// ---------------------------------------------------------------------------
// Peers.

bool Conn::heartbeatDisabledFlag() const {
  // Silent disco is on if either SetSilentDisco or the environment knob asks for it.
  static const bool forced = util::EnvBool("LX_DEBUG_ENABLE_SILENT_DISCO");
  return silentDisco_ || forced;
}

void Conn::SetNetworkMap(const lantcfg::Node& self, std::span<const netmap::NodeView> peers) {
  setNetworkMapInternal(self, peers, false);
}

void Conn::SetNetworkMapCached(const lantcfg::Node& self, std::span<const netmap::NodeView> peers) {
  setNetworkMapInternal(self, peers, true);
}

// A self node counts as present if it has an ID or a key. Peer processing is skipped when the peer
// list and both flags match the last applied map, but relay-client capabilities and the cached
// flag are recomputed every time.
void Conn::setNetworkMapInternal(const lantcfg::Node& self, std::span<const netmap::NodeView> peers, bool cached) {
  if (closed_) return;
  const auto& m = Metrics::Get();
  m.NetmapNumPeers.Set(static_cast<int64_t>(peers.size()));
  const bool hadSelf = self_.has_value();
  const bool haveSelf = self.ID != 0 || !self.Key.IsZero();
  if (haveSelf) {
    self_ = self;
  } else {
    self_.reset();
  }
  const std::pair<bool, bool> flags{heartbeatDisabledFlag(), probeUDPLifetimeOn_};
  // Reordered peers, or a reset of haveLastFlags_ by a single-peer update, force the full pass.
  const bool unchanged = haveLastFlags_ && flags == lastFlags_ && samePeers(lastPeers_, peers);
  if (!unchanged) {
    if (debugLogging_) logf_("[v1] magicsock: got updated network map; %d peers", peers.size());
    const size_t historySize = DebugHistorySize(peers.size());
    std::set<lantcfg::NodeID> ids;
    std::map<lantcfg::NodeID, netmap::NodeView> byID;
    for (const auto& p : peers) {
      if (!p) continue;
      upsertPeer(*p, historySize);
      ids.insert(p->ID);
      byID[p->ID] = p;
    }
    // With duplicate IDs the last view wins in byID, and the mismatch is only logged.
    if (ids.size() != peers.size()) {
      logf_("[unexpected] magicsock.updateNodes: %d peers input but %d unique IDs", peers.size(), ids.size());
    }
    // zeze routes are forgotten for peers that are gone or whose key changed under the same ID.
    for (const auto& [id, old] : peersByID_) {
      auto it = byID.find(id);
      if (it == byID.end() || it->second->Key != old->Key) forgetZezeRoutes(old->Key);
    }
    const bool hadPeers = !peersByID_.empty();
    peersByID_ = std::move(byID);
    // The first non-empty peer set triggers a ReSTUN, but only once a private key exists.
    if (!hadPeers && !peersByID_.empty() && !privateKey_.IsZero()) postReSTUN("non-zero-peers");
    // Endpoints whose key is missing from the map are swept only when counts differ; upsertPeer
    // has already replaced endpoints whose key changed.
    if (peerMap_.nodeCount() != peers.size()) {
      std::set<key::NodePublic> keep;
      for (const auto& p : peers) {
        if (p) keep.insert(p->Key);
      }
      std::vector<std::shared_ptr<endpoint>> gone;
      peerMap_.forEachEndpoint([&](const std::shared_ptr<endpoint>& ep) {
        if (!keep.contains(ep->publicKey)) gone.push_back(ep);
      });
      for (const auto& ep : gone) peerMap_.deleteEndpoint(ep);
    }
    pruneDiscoInfo();
    lastPeers_.assign(peers.begin(), peers.end());
    lastFlags_ = flags;
    haveLastFlags_ = true;
  }
  relayClientEnabled_ = false;
  if (self_) {
    relayClientEnabled_ = true;
    for (const auto& cap : self_->Capabilities) {
      // Any capability ending in one of these suffixes turns the relay client off; with no self
      // node it stays off.
      if (cap.ends_with("disable-relay-client") || cap.ends_with("only-tcp-443")) relayClientEnabled_ = false;
    }
  }
  usingCachedNetmap_ = cached;
  // While there is no self node the start time keeps moving, so the logged usec runs from the last
  // map without self to the first one with it.
  if (!self_) initializedAt_ = Clock::now();
  if (self_ && !hadSelf) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - initializedAt_).count();
    logf_("magicsock: new contact: control-netmap usec=%d cached=%v", usec, cached);
  }
}

// Nodes with a zero ID or zero key are rejected. An endpoint whose key changed is dropped and
// rebuilt. A node without a disco key that is not WireGuard-only loses its endpoint or never gets
// one. A key held by another node ID is refused.
void Conn::upsertPeer(const lantcfg::Node& n, size_t historySize) {
  if (n.ID == 0) {
    Unexpected(logf_, "node with zero ID");
    return;
  }
  if (n.Key.IsZero()) {
    Unexpected(logf_, "node with zero key");
    return;
  }
  const bool hb = heartbeatDisabledFlag();
  auto ep = peerMap_.endpointForNodeID(n.ID);
  if (ep && ep->publicKey != n.Key) {
    forgetZezeRoutes(ep->publicKey);
    peerMap_.deleteEndpoint(ep);
    ep.reset();
  }
  if (ep) {
    if (n.DiscoKey.IsZero() && !n.IsWireGuardOnly) {
      peerMap_.deleteEndpoint(ep);
      return;
    }
    // The previous disco key is passed so the peer map can re-index the endpoint if updateFromNode
    // changes it.
    const key::DiscoPublic old = ep->activeDiscoKey();
    ep->updateFromNode(n, hb, probeUDPLifetimeOn_);
    peerMap_.upsertEndpoint(ep, old);
    return;
  }
  if (peerMap_.endpointForNodeKey(n.Key)) {
    Unexpected(logf_, util::Sprintf("node key %s used by another node ID than %d", n.Key.ShortString(), n.ID));
    return;
  }
  if (n.DiscoKey.IsZero() && !n.IsWireGuardOnly) return;
  ep = std::make_shared<endpoint>(this, n, historySize);
  static const bool debugPeerMap = util::EnvBool("LX_DEBUG_MAGICSOCK_PEERMAP");
  if (debugPeerMap) logf_("magicsock: created endpoint key=%s: disco=%s", n.Key.ShortString(), n.DiscoKey.ShortString());
  ep->updateFromNode(n, hb, probeUDPLifetimeOn_);
  peerMap_.upsertEndpoint(ep, key::DiscoPublic());
}

void Conn::forgetZezeRoutes(const key::NodePublic& nk) {
  zezeRoute_.erase(nk);
  peerLastZeze_.erase(nk);
}

void Conn::UpsertPeer(const lantcfg::Node& node) {
  if (closed_) return;
  if (node.ID == 0) {
    Unexpected(logf_, "UpsertPeer: node with zero ID");
    return;
  }
  auto it = peersByID_.find(node.ID);
  const bool isNew = it == peersByID_.end();
  if (!isNew && it->second->Key != node.Key) forgetZezeRoutes(it->second->Key);
  peersByID_[node.ID] = std::make_shared<const lantcfg::Node>(node);
  // Matches setNetworkMapInternal: the first peer starts a ReSTUN when a private key is set.
  if (isNew && peersByID_.size() == 1 && !privateKey_.IsZero()) postReSTUN("non-zero-peers");
  upsertPeer(node, DebugHistorySize(peersByID_.size()));
  haveLastFlags_ = false;  // the next full map is applied in full
}

void Conn::RemovePeer(lantcfg::NodeID id) {
  if (closed_) return;
  auto it = peersByID_.find(id);
  if (it == peersByID_.end()) return;
  forgetZezeRoutes(it->second->Key);
  peersByID_.erase(it);
  peerMap_.deleteEndpoint(peerMap_.endpointForNodeID(id));
  pruneDiscoInfo();
  haveLastFlags_ = false;
}

// Only endpoint lists and zeze home changes are applied; other mutations are skipped and leave the
// stored node alone. The stored node is replaced by an edited copy because peersByID_ holds const
// nodes.
void Conn::UpdateNetmapDelta(std::span<const netmap::NodeMutation> muts) {
  if (closed_) return;
  for (const auto& mut : muts) {
    const auto id = mut.NodeIDBeingMutated();
    auto ep = peerMap_.endpointForNodeID(id);
    if (!ep) continue;
    if (auto* e = mut.As<netmap::NodeMutationEndpoints>()) {
      ep->setEndpoints(e->Endpoints);
      // WireGuard-only endpoints are upserted again with their current disco key after their
      // endpoint list changes.
      if (ep->isWireguardOnly) peerMap_.upsertEndpoint(ep, ep->activeDiscoKey());
    } else if (auto* h = mut.As<netmap::NodeMutationZEZEHome>()) {
      ep->setZEZEHome(h->ZEZERegion);
    } else {
      continue;
    }
    if (auto p = peersByID_.find(id); p != peersByID_.end()) {
      auto updated = std::make_shared<lantcfg::Node>(*p->second);
      mut.Apply(*updated);
      p->second = std::move(updated);
    }
    haveLastFlags_ = false;
  }
  // Cleared after any delta call, even one that applied nothing.
  usingCachedNetmap_ = false;
}

void Conn::SetSilentDisco(bool v) {
  if (v == silentDisco_) return;
  silentDisco_ = v;
  const bool hb = heartbeatDisabledFlag();
  // Applied to every existing endpoint right away; upsertPeer passes the same flag to endpoints
  // created later.
  peerMap_.forEachEndpoint([hb](const std::shared_ptr<endpoint>& ep) { ep->setHeartbeatDisabled(hb); });
}

void Conn::SetProbeUDPLifetime(bool v) {
  if (v == probeUDPLifetimeOn_) return;
  probeUDPLifetimeOn_ = v;
  peerMap_.forEachEndpoint([v](const std::shared_ptr<endpoint>& ep) { ep->setProbeUDPLifetimeOn(v); });
}

void Conn::RotateDiscoKey() {
  if (closed_) return;
  const auto old = discoPrivate_.Public();
  discoPrivate_ = key::NewDisco();
  logf_("magicsock: rotated disco key from %v to %v", old.ShortString(), discoPrivate_.Public().ShortString());
  // Shared keys and every path proven under the old key are void.
  discoInfo_.clear();
  peerMap_.forEachEndpoint([](const std::shared_ptr<endpoint>& ep) { ep->noteConnectivityChange(); });
  postReSTUN("disco-key-rotation");
}

// Addrs mirrors the last reported own endpoints, so its size matches the last endpoint update.
// Relay is set only when the home region resolves.
PathStatus Conn::Paths(bool with_peers) const {
  PathStatus st;
  for (const auto& e : lastEndpoints_) st.Addrs.push_back(e.Addr.String());
  if (myZeze_ != 0) {
    if (auto r = regionOf(myZeze_)) st.Relay = r->RegionCode;
  }
  if (!with_peers) return st;
  const Mono now = Clock::now();
  const util::Time wall = util::Time::Now();
  peerMap_.forEachEndpoint([&](const std::shared_ptr<endpoint>& ep) {
    PeerPathStatus& ps = st.Peers.emplace_back();
    ps.NodeKey = ep->publicKey;
    // A zeze address carries its region id in the port field.
    if (ep->zezeAddr.IsValid()) ps.Relay = regionCode(ep->zezeAddr.ap.port());
    ep->populatePathStatus(ps, now, wall);
  });
  return st;
}

std::string Conn::LastRecvActivityOfNodeKey(const key::NodePublic& nk) {
  auto ep = peerMap_.endpointForNodeKey(nk);
  if (!ep || ep->lastRecvWG == Mono{}) return "never";
  const auto since = Clock::now() - ep->lastRecvWG;
  // Rounds to the nearest second by adding half a second before truncating: 2.6 s gives 3 s and
  // 2.4 s gives 2 s. An unknown key or a zero time gives "never".
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since + std::chrono::milliseconds(500));
  return util::Sprintf("%v", secs);
}

void Conn::setNodeKeyForEpAddr(const epAddr& addr, const key::NodePublic& nk) {
  if (closed_) return;
  auto ep = peerMap_.endpointForNodeKey(nk);
  // Only known node keys are recorded, so a lazyEndpoint cannot map an address to a peer that has
  // left.
  if (!ep) return;
  peerMap_.setNodeKeyForEpAddr(addr, nk);
  logf_("magicsock: lazyEndpoint.FromPeer(%v) setting epAddr(%v) in peerMap for node(%v)", nk.ShortString(),
        addr.String(), ep->nodeAddr.String());
}

// Applies the same receive-activity update receiveIP makes for a known endpoint, here for packets
// first delivered through a lazyEndpoint.
void Conn::noteRecvActivityFromLazy(const key::NodePublic& nk, const epAddr& src) {
  auto ep = peerMap_.endpointForNodeKey(nk);
  if (!ep) return;
  const Mono now = Clock::now();
  ep->lastRecvUDPAny = now;
  ep->noteRecvActivity(src, now);
}

}  // namespace magicsock
