/*
 * Moves packets between the TUN device and WireGuard on one executor. Host reads enter through
 * readFromDevice and wait in pending_ until Start. They then pass filterPacketOutboundToWireGuard
 * and snat before going to toWireGuard_, while stack and injected packets skip the filter through
 * prepareInjectedOutbound. Packets from WireGuard enter Write, are rewritten by dnat, then judged
 * by filterPacketInboundFromWireGuard before the device write. Filters, peer table, policy and
 * pool_ are used without locks; only lastActivity_ is atomic.
 */
#include "net/lxtun/wrapper.h"

#include <algorithm>
#include <cstring>

#include "util/format.h"

namespace lxtun {

using packet::Parsed;
using packet::Proto;

namespace {

// The process-wide counters, looked up once.
struct Counters {
  // Each reference is bound once, when counters() first builds the static, so the registry lookup
  // is not repeated per packet.
  util::metrics::Counter& inFromWG = Metric("lxtun_in_from_wg");
  util::metrics::Counter& inFromWGDrop = Metric("lxtun_in_from_wg_drop");
  util::metrics::Counter& inFromWGDropFilter = Metric("lxtun_in_from_wg_drop_filter");
  util::metrics::Counter& inFromWGDropSelfDisco = Metric("lxtun_in_from_wg_drop_self_disco");
  util::metrics::Counter& outToWG = Metric("lxtun_out_to_wg");
  util::metrics::Counter& outToWGDrop = Metric("lxtun_out_to_wg_drop");
  util::metrics::Counter& outToWGDropFilter = Metric("lxtun_out_to_wg_drop_filter");
  util::metrics::Counter& outToWGDropLXMP = Metric("lxtun_out_to_wg_drop_lxmp");
  util::metrics::Counter& outToWGDropSelfDisco = Metric("lxtun_out_to_wg_drop_self_disco");
};
// A function-local static: C++ runs its initialization once, even if the first calls are
// concurrent.
Counters& counters() {
  static Counters c;
  return c;
}

// The start of every discovery packet: "LX" and U+1F4AC in UTF-8.
constexpr uint8_t kDiscoMagic[6] = {'L', 'X', 0xf0, 0x9f, 0x92, 0xac};
// Minimum UDP payload for a discovery packet: 6 + 32 + 24 = 62 bytes. isSelfDisco compares the key
// at payload offsets 6 to 37.
constexpr size_t kDiscoHeaderLen = 6 + 32 + 24;  // magic, sender key, nonce

// With 512 packets held, the next one is dropped and counted in lxtun_out_to_wg_drop.
constexpr size_t kMaxPending = 512;

bool isServiceAddr(const Addr& a) { return a == ServiceIPv4 || a == ServiceIPv6; }

}  // namespace

// A buffer from the wrapper's pool, given back when it goes out of scope.
class PooledBuffer {
 public:
  // Takes the last free buffer if there is one; otherwise starts with an empty vector that grows
  // on its first resize.
  PooledBuffer(std::vector<std::vector<uint8_t>>& pool) : pool_(pool) {
    if (!pool_.empty()) {
      b_ = std::move(pool_.back());
      pool_.pop_back();
    }
  }
  // clear keeps the capacity, so the allocation goes back to the pool. The pool is held by
  // reference and must outlive every PooledBuffer.
  ~PooledBuffer() {
    b_.clear();
    pool_.push_back(std::move(b_));
  }
  std::vector<uint8_t>& operator*() { return b_; }

 private:
  std::vector<std::vector<uint8_t>>& pool_;
  std::vector<uint8_t> b_;
};

// The device's read callback holds a raw pointer to the wrapper; Close, which the destructor
// calls, clears it on the device.
std::unique_ptr<Wrapper> Wrapper::Wrap(util::Logf logf, std::unique_ptr<Device> tdev,
                                       boost::asio::any_io_executor executor, std::shared_ptr<eventbus::Bus> bus) {
  std::unique_ptr<Wrapper> w(new Wrapper(logf.WithPrefix("lxtun: "), std::move(tdev), std::move(executor)));
  if (bus) {
    w->eventClient_ = bus->Client("net.lxtun");
    w->discoKeyAdvertisementPub_ = w->eventClient_->Publish<DiscoKeyAdvertisement>();
  }
  Wrapper* self = w.get();
  w->tdev_->SetReadFunc([self](std::span<uint8_t> p) { self->readFromDevice(p); });
  // Starts the idle clock at creation, so IdleDuration counts from Wrap until the first packet.
  w->noteActivity();
  return w;
}

Wrapper::Wrapper(util::Logf logf, std::unique_ptr<Device> tdev, boost::asio::any_io_executor executor)
    : logf_(std::move(logf)), tdev_(std::move(tdev)), executor_(std::move(executor)) {
  // Read on the loop, like every other use of the wrapper.
  metricsRegistration_ = util::metrics::AddSource([this](std::vector<util::metrics::Sample>& out) {
    // Emits one sample per reason in each direction whenever the registry gathers its sources.
    inDropped_.AddSamples(out);
    outDropped_.AddSamples(out);
  });
}

// Close cancels the start timer first. Clearing *alive_ afterwards tells any callback already
// queued that this object is gone.
Wrapper::~Wrapper() {
  Close();
  *alive_ = false;
}

void Wrapper::Start() {
  if (started_) return;
  started_ = true;
  // Once started, the awaiting-Start log is no longer needed.
  if (startTimer_) startTimer_->cancel();
  // Packets that waited for the start go out in their order.
  while (!pending_.empty() && !closed_) {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    // Injected packets skip the filter, while host-read packets get the full outbound checks, as
    // each would have on arrival.
    if (p.injected) {
      sendInjectedOutbound(p.bytes);
    } else {
      sendHostOutbound(p.bytes);
    }
  }
}

// Sets started_ as well, so a later Start does nothing. Held packets are discarded, not sent.
void Wrapper::Close() {
  if (closed_) return;
  started_ = true;
  closed_ = true;
  pending_.clear();
  if (startTimer_) startTimer_->cancel();
  tdev_->SetReadFunc(nullptr);
  tdev_->SetEventFunc(nullptr);
  tdev_->Close();
  if (discoKeyAdvertisementPub_) discoKeyAdvertisementPub_->Close();
  if (eventClient_) eventClient_->Close();
}

// Both values are nanoseconds since the steady clock's epoch. For example, last activity at 5e9 ns
// and now at 7.5e9 ns gives 2.5 s.
std::chrono::nanoseconds Wrapper::IdleDuration() const {
  const auto now = TimeNow().time_since_epoch();
  return std::chrono::nanoseconds(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() -
                                  lastActivity_.load(std::memory_order_relaxed));
}

void Wrapper::noteActivity() {
  lastActivity_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(TimeNow().time_since_epoch()).count(),
                      std::memory_order_relaxed);
}

// Keeps a token bucket per format pointer, compared by address, not by text: at most 2 tokens,
// refilled at 1 per 60 s, and one spent per log. A new format goes to the front, and with 10
// tracked the back entry, the oldest inserted, is evicted. Example: two logs at t=0 spend both
// tokens. At t=30 s the bucket holds 0.5, so the log is skipped; at t=60 s it holds 1.0 and the
// log prints.
template <class... A>
void Wrapper::limitedLogf(const char* format, const A&... args) {
  const auto now = std::chrono::steady_clock::now();
  auto it = std::find_if(limits_.begin(), limits_.end(), [&](const LimitState& s) { return s.format == format; });
  if (it == limits_.end()) {
    if (limits_.size() >= 10) limits_.pop_back();
    limits_.push_front({format, 2, now});
    it = limits_.begin();
  }
  it->tokens = std::min(2.0, it->tokens + std::chrono::duration<double>(now - it->last).count() / 60.0);
  it->last = now;
  if (it->tokens < 1) return;
  it->tokens -= 1;
  logf_(format, args...);
}

// --- Peer configuration ---

void Wrapper::SetPeerRoutes(Addr native4, Addr native6, std::shared_ptr<const routemanager::OutboundTable> table) {
  std::shared_ptr<const PeerConfigTable> next;
  if (table && (native4.IsValid() || native6.IsValid())) {
    next = std::make_shared<const PeerConfigTable>(PeerConfigTable{native4, native6, std::move(table)});
  }
  const auto& cur = peerConfig_;
  // Tables are compared by pointer, so a new table with equal contents still replaces the config
  // and is logged.
  const bool same = (!cur && !next) || (cur && next && cur->nativeAddr4 == next->nativeAddr4 &&
                                        cur->nativeAddr6 == next->nativeAddr6 && cur->byIP == next->byIP);
  if (same) return;
  peerConfig_ = std::move(next);
  logf_("peer config: %v", PeerConfigString());
}

std::string Wrapper::PeerConfigString() const {
  if (!peerConfig_) return "peerConfigTable(nil)";
  return util::Sprintf("peerConfigTable{nativeAddr4: %v, nativeAddr6: %v}", peerConfig_->nativeAddr4,
                       peerConfig_->nativeAddr6);
}

// Null without a config or table; a hit that holds a null pointer also yields null.
const routemanager::PeerRoute* Wrapper::peerFor(const Addr& addr) const {
  if (!peerConfig_ || !peerConfig_->byIP) return nullptr;
  const routemanager::PeerRoutePtr* r = peerConfig_->byIP->Lookup(addr);
  return r ? r->get() : nullptr;
}

// With no matching peer, or a peer that is not jailed, this is filter_. Either filter may be null:
// the judged paths then drop, and the injected path skips flow recording.
const packet::PacketFilter* Wrapper::filterFor(const Addr& peer_addr) const {
  const routemanager::PeerRoute* peer = peerFor(peer_addr);
  return peer && peer->Jailed ? jailedFilter_.get() : filter_.get();
}

// Rewrites the source or destination of a copy of `packet` in `scratch` and
// re-points `p` at it, noting the rewrite in the capture metadata.
static std::span<const uint8_t> rewrite(Parsed& p, std::span<const uint8_t> packet, std::vector<uint8_t>& scratch,
                                        const Addr& to, bool source) {
  // The original bytes stay untouched; p is re-decoded over the copy so the update functions edit
  // scratch.
  scratch.assign(packet.begin(), packet.end());
  const AddrPort original = source ? p.Src : p.Dst;
  packet::CaptureMeta meta = p.CaptureMeta;
  p.Decode(scratch);
  const bool ok = source ? packet::UpdateSrcAddr(p, scratch, to) : packet::UpdateDstAddr(p, scratch, to);
  // If the update fails, p is decoded back over the original with its saved metadata, and the
  // unchanged bytes go out.
  if (!ok) {
    p.Decode(packet);
    p.CaptureMeta = meta;
    return packet;
  }
  (source ? meta.DidSNAT : meta.DidDNAT) = true;
  (source ? meta.OriginalSrc : meta.OriginalDst) = original;
  p.CaptureMeta = meta;
  return scratch;
}

// Only a packet whose source is this node's native address of the same family, going to a known
// peer with a masquerade address of that family, is rewritten. For example, native4 A sent to a
// peer with MasqAddr4 M leaves with source M.
std::span<const uint8_t> Wrapper::snat(Parsed& p, std::span<const uint8_t> packet, std::vector<uint8_t>& scratch) {
  if (!peerConfig_) return packet;
  const Addr& src = p.Src.addr();
  const Addr& native = src.Is4() ? peerConfig_->nativeAddr4 : peerConfig_->nativeAddr6;
  if (!native.IsValid() || src != native) return packet;
  const routemanager::PeerRoute* peer = peerFor(p.Dst.addr());
  if (!peer) return packet;
  const Addr& masq = src.Is4() ? peer->MasqAddr4 : peer->MasqAddr6;
  if (!masq.IsValid()) return packet;
  return rewrite(p, packet, scratch, masq, true);
}

// Mirrors snat, keyed on the sending peer: a packet addressed to that peer's masquerade address of
// its family gets the native address as destination.
std::span<const uint8_t> Wrapper::dnat(Parsed& p, std::span<const uint8_t> packet, std::vector<uint8_t>& scratch) {
  if (!peerConfig_) return packet;
  const routemanager::PeerRoute* peer = peerFor(p.Src.addr());
  if (!peer) return packet;
  const Addr& dst = p.Dst.addr();
  const Addr& masq = dst.Is4() ? peer->MasqAddr4 : peer->MasqAddr6;
  const Addr& native = dst.Is4() ? peerConfig_->nativeAddr4 : peerConfig_->nativeAddr6;
  if (!masq.IsValid() || !native.IsValid() || dst != masq) return packet;
  return rewrite(p, packet, scratch, native, false);
}

void Wrapper::capture(CapturePath path, const Parsed& p) {
  if (captureHook_) captureHook_(path, p.b, p.CaptureMeta);
}

void Wrapper::countConn(const Parsed& p, bool recv) {
  if (connCounter_) connCounter_(p.IPProto, p.Src, p.Dst, 1, p.b.size(), recv);
}

bool Wrapper::isSelfDisco(const Parsed& p) const {
  // True only for UDP whose payload starts with the discovery magic and carries this node's key
  // right after it; while discoKey_ IsZero the check is off.
  if (p.IPProto != Proto::UDP || discoKey_.IsZero()) return false;
  auto payload = p.Payload();
  if (payload.size() < kDiscoHeaderLen || std::memcmp(payload.data(), kDiscoMagic, sizeof kDiscoMagic) != 0) {
    return false;
  }
  return std::memcmp(payload.data() + sizeof kDiscoMagic, discoKey_.Raw().data(), 32) == 0;
}

// --- Outbound: towards WireGuard ---

void Wrapper::hold(std::span<const uint8_t> packet, bool injected) {
  // When the queue is full the new packet is dropped; the held packets keep their place.
  if (pending_.size() >= kMaxPending) {
    counters().outToWGDrop.Add();
    return;
  }
  pending_.push_back({std::vector<uint8_t>(packet.begin(), packet.end()), injected});
  armAwaitingStartLog();
}

void Wrapper::armAwaitingStartLog() {
  // A timer whose expiry is still ahead is already waiting, so only one wait is outstanding; the
  // callback re-arms itself while packets remain held.
  if (startTimer_ && startTimer_->expiry() > std::chrono::steady_clock::now()) return;
  if (!startTimer_) startTimer_ = std::make_unique<boost::asio::steady_timer>(executor_);
  startTimer_->expires_after(std::chrono::seconds(1));
  // alive is captured by value so the callback can check that the wrapper still exists; Close's
  // cancel makes ec non-zero.
  startTimer_->async_wait([this, alive = alive_](const boost::system::error_code& ec) {
    if (ec || !*alive || started_) return;
    logf_("awaiting Wrapper.Start call");
    if (!pending_.empty()) armAwaitingStartLog();
  });
}

util::Error Wrapper::InjectOutboundPacketBuffer(std::span<const uint8_t> packet) {
  // Checks run closed, size, empty, so an empty packet on a closed wrapper still reports
  // ErrClosed.
  if (closed_) return util::ErrClosed();
  if (packet.size() > MaxPacketSize) return util::Error::New("packet too big");
  if (packet.empty()) return {};
  // The packet is captured even when it is only held.
  if (captureHook_) captureHook_(CapturePath::SynthesizedToPeer, packet, {});
  if (!started_) {
    hold(packet, true);
    return {};
  }
  sendInjectedOutbound(packet);
  return {};
}

void Wrapper::sendInjectedOutbound(std::span<const uint8_t> packet) {
  // The scratch buffer returns to the pool once toWireGuard_ returns, so the span it receives is
  // valid only during the call.
  PooledBuffer scratch(pool_);
  std::span<const uint8_t> out = prepareInjectedOutbound(packet, *scratch);
  if (toWireGuard_) toWireGuard_(out);
}

std::span<const uint8_t> Wrapper::OutboundFromStack(std::span<const uint8_t> packet, std::vector<uint8_t>& scratch) {
  // Before Start the caller gets an empty span, and the held packet goes out later through
  // toWireGuard_ when Start flushes the queue.
  if (closed_ || packet.empty()) return {};
  if (captureHook_) captureHook_(CapturePath::SynthesizedToPeer, packet, {});
  if (!started_) {
    hold(packet, true);
    return {};
  }
  return prepareInjectedOutbound(packet, scratch);
}

std::span<const uint8_t> Wrapper::prepareInjectedOutbound(std::span<const uint8_t> packet,
                                                          std::vector<uint8_t>& scratch) {
  Parsed p;
  // Records the flow with the destination peer's filter, counts the packet, applies snat, and
  // returns either the original bytes or scratch.
  p.Decode(packet);
  // Not judged, but remembered so that the replies come in.
  if (const packet::PacketFilter* f = filterFor(p.Dst.addr())) f->UpdateOutboundFlowState(p);
  counters().outToWG.Add();
  std::span<const uint8_t> out = snat(p, packet, scratch);
  countConn(p, false);
  noteActivity();
  return out;
}

void Wrapper::deliverOutbound(Parsed& p, std::span<const uint8_t> packet) {
  PooledBuffer scratch(pool_);
  std::span<const uint8_t> out = snat(p, packet, *scratch);
  countConn(p, false);
  noteActivity();
  if (toWireGuard_) toWireGuard_(out);
}

void Wrapper::readFromDevice(std::span<uint8_t> packet) {
  // Bytes are copied when held, because the device's span is valid only during this call.
  if (closed_ || packet.empty()) return;
  if (!started_) {
    hold(packet, false);
    return;
  }
  sendHostOutbound(packet);
}

void Wrapper::sendHostOutbound(std::span<uint8_t> packet) {
  // Every host packet read is counted here, including those then dropped, which are also counted
  // in outToWGDrop.
  counters().outToWG.Add();
  Parsed p;
  p.Decode(packet);
  capture(CapturePath::FromLocal, p);
  // disableFilter_ skips all of the outbound checks, including the service-address ping answer and
  // the LXMP and self-disco drops.
  if (!disableFilter_) {
    if (filterPacketOutboundToWireGuard(p) != Response::Accept) {
      counters().outToWGDrop.Add();
      noteActivity();
      return;
    }
  }
  deliverOutbound(p, packet);
}

Response Wrapper::filterPacketOutboundToWireGuard(Parsed& p) {
  // An echo request to a service address is answered towards the host and never reaches WireGuard;
  // the reply buffer is sized to the request.
  if (p.IsEchoRequest() && isServiceAddr(p.Dst.addr())) {
    PooledBuffer reply(pool_);
    (*reply).resize(p.Buffer().size());
    // A zero length skips the injection.
    if (size_t n = packet::MakeEchoReply(p, *reply)) {
      if (auto err = InjectInboundCopy(std::span(*reply).first(n))) logf_("InjectInboundCopy: %v", err);
    }
    return Response::DropSilently;
  }
  if (p.IPProto == Proto::LXMP) {
    limitedLogf("[unexpected] received LXMP out packet over lxtun; dropping");
    counters().outToWGDropLXMP.Add();
    return Response::DropSilently;
  }
  if (isSelfDisco(p)) {
    limitedLogf("[unexpected] received self disco out packet over lxtun; dropping");
    counters().outToWGDropSelfDisco.Add();
    return Response::DropSilently;
  }
  if (policy_.OutboundPreFilter) {
    if (Response r = policy_.OutboundPreFilter(p); r < Response::Accept) return r;
  }
  const packet::PacketFilter* f = filterFor(p.Dst.addr());
  // With no filter installed, every host packet is dropped here.
  if (!f) return Response::Drop;
  auto [r, reason] = f->RunOut(p, filterFlags_);
  if (r != Response::Accept) {
    counters().outToWGDropFilter.Add();
    // Only refusals that carry a reason reach the labelled metric.
    if (!reason.empty()) outDropped_.Add(reason);
    return r;
  }
  if (policy_.OutboundPostFilter) {
    if (Response hr = policy_.OutboundPostFilter(p); hr < Response::Accept) return hr;
  }
  return Response::Accept;
}

// --- Inbound: from WireGuard ---

void Wrapper::Write(std::span<const uint8_t> packet) {
  counters().inFromWG.Add();
  Parsed p;
  p.Decode(packet);
  PooledBuffer scratch(pool_);
  // dnat runs before the filter, so the filter and hooks see this node's native destination, and
  // the bytes written are the rewritten copy when dnat applied.
  std::span<const uint8_t> bytes = dnat(p, packet, *scratch);
  if (!disableFilter_ && filterPacketInboundFromWireGuard(p) != Response::Accept) {
    counters().inFromWGDrop.Add();
    return;
  }
  noteActivity();
  countConn(p, true);
  // A device write error is counted under the reason "error" and otherwise ignored.
  if (auto err = tdev_->Write(bytes)) inDropped_.Add("error");
}

Response Wrapper::filterPacketInboundFromWireGuard(Parsed& p) {
  capture(CapturePath::FromPeer, p);
  // LXMP pings are answered and advertisements published, and both are consumed. A pong is
  // reported but then falls through to the checks below.
  if (p.IPProto == Proto::LXMP) {
    if (packet::ParseLXMPPing(p)) {
      injectOutboundPong(p);
      noteActivity();
      return Response::DropSilently;
    }
    // A key that IsZero is not published, and the packet goes on to the checks below.
    if (auto k = packet::ParseLXMPDiscoKeyAdvertisement(p); k && !k->IsZero()) {
      if (discoKeyAdvertisementPub_) discoKeyAdvertisementPub_->Publish(DiscoKeyAdvertisement{p.Src.addr(), *k});
      return Response::DropSilently;
    }
    if (auto pong = packet::ParseLXMPPong(p); pong && policy_.OnLXMPPong) policy_.OnLXMPPong(*pong);
  }
  if (p.IsEchoResponse() && policy_.OnEchoReply && policy_.OnEchoReply(p)) {
    return Response::DropSilently;
  }
  if (isSelfDisco(p)) {
    limitedLogf("[unexpected] received self disco in packet over lxtun; dropping");
    counters().inFromWGDropSelfDisco.Add();
    return Response::DropSilently;
  }
  if (policy_.InboundPreFilter) {
    if (Response r = policy_.InboundPreFilter(p); r < Response::Accept) return r;
  }
  const packet::PacketFilter* f = filterFor(p.Src.addr());
  if (!f) return Response::Drop;
  Response r = f->RunIn(p, filterFlags_);
  // Example: a refused SYN to port 12345 is accepted when PeerAPIPort returns 12345 for that
  // destination; a return of 0 never matches.
  if (r != Response::Accept && p.IsTCPSyn() && policy_.PeerAPIPort) {
    // The peer API stays reachable whatever the rules say.
    const uint16_t port = policy_.PeerAPIPort(p.Dst.addr());
    if (port != 0 && port == p.Dst.port()) r = Response::Accept;
  }
  if (r == Response::Accept) {
    if (policy_.InboundPostFilter) {
      if (Response hr = policy_.InboundPostFilter(p); hr < Response::Accept) return hr;
    }
    return Response::Accept;
  }
  counters().inFromWGDropFilter.Add();
  inDropped_.Add("acl");
  // Rejections go only for IPv4 TCP SYNs, after the drop has been counted.
  if (p.IPVersion == 4 && p.IsTCPSyn() && !disableLXMPRejected_) sendReject(p, *f);
  return Response::Drop;
}

// The reason tells the peer whether shields-up or the ACL refused it. The reject goes out through
// InjectOutboundPacketBuffer, so before Start it is held like any injection.
void Wrapper::sendReject(const Parsed& p, const packet::PacketFilter& f) {
  packet::LXMPRejectedReply rj;
  rj.IPProto = p.IPProto;
  rj.Src = p.Src;
  rj.Dst = p.Dst;
  rj.Reason = f.IsShieldsUp() ? packet::LXMPRejectReason::Shields : packet::LXMPRejectReason::ACL;
  PooledBuffer buf(pool_);
  (*buf).resize(rj.Len());
  if (auto err = rj.Marshal(*buf)) {
    logf_("lxmp reject: %v", err);
    return;
  }
  // An oversized reply is not sent, but connReject_ is still told.
  if ((*buf).size() <= MaxPacketSize) {
    if (auto err = InjectOutboundPacketBuffer(*buf); err && !closed_) logf_("lxmp reject: %v", err);
  }
  if (connReject_) connReject_(rj);
}

void Wrapper::injectOutboundPong(const Parsed& ping) {
  // Only IPv4 and IPv6 pings are answered. The buffer holds the ping's headers up to subofs plus
  // the pong body, and the pong carries the peer-API port for the ping's destination (0 without
  // the hook).
  if (ping.IPVersion != 4 && ping.IPVersion != 6) return;
  const uint16_t port = policy_.PeerAPIPort ? policy_.PeerAPIPort(ping.Dst.addr()) : 0;
  PooledBuffer buf(pool_);
  (*buf).resize(ping.subofs + packet::LXMPPongLen);
  const size_t n = packet::MakeLXMPPong(ping, port, *buf);
  if (n == 0 || n > MaxPacketSize) return;
  if (auto err = InjectOutboundPacketBuffer(std::span(*buf).first(n)); err && !closed_) logf_("lxmp pong: %v", err);
}

// --- Injection towards the host ---

util::Error Wrapper::InjectInboundCopy(std::span<const uint8_t> packet) {
  // Copies the packet after PacketStartOffset bytes of headroom, as InjectInboundDirect requires;
  // unlike InjectInboundPacketBuffer, it is neither captured nor rewritten.
  if (packet.size() > MaxPacketSize) return util::Error::New("packet too big");
  if (packet.empty()) return {};
  PooledBuffer buf(pool_);
  (*buf).resize(PacketStartOffset + packet.size());
  std::memcpy((*buf).data() + PacketStartOffset, packet.data(), packet.size());
  return InjectInboundDirect(*buf, PacketStartOffset);
}

util::Error Wrapper::InjectInboundDirect(std::span<uint8_t> buffer, size_t offset) {
  // Checks run offset, size, headroom. For example, a 2000-byte buffer at offset 16 carries 1984
  // bytes, over 1976, so it fails as too big.
  if (offset > buffer.size()) return util::Error::New("offset larger than buffer length");
  if (buffer.size() - offset > MaxPacketSize) return util::Error::New("packet too big");
  if (offset < PacketStartOffset) return util::Error::New("offset smaller than WritePacketStartOffset");
  return tdev_->Write(buffer.subspan(offset));
}

// Captured as SynthesizedToLocal, then passed through dnat, so a packet from a masquerading peer
// addressed to its masquerade address reaches the host at the native address.
util::Error Wrapper::InjectInboundPacketBuffer(std::span<const uint8_t> packet) {
  if (packet.size() > MaxPacketSize) return util::Error::New("packet too big");
  if (packet.empty()) return {};
  PooledBuffer buf(pool_);
  (*buf).resize(PacketStartOffset + packet.size());
  std::memcpy((*buf).data() + PacketStartOffset, packet.data(), packet.size());
  std::span<uint8_t> bytes = std::span(*buf).subspan(PacketStartOffset);
  Parsed p;
  p.Decode(bytes);
  capture(CapturePath::SynthesizedToLocal, p);
  PooledBuffer scratch(pool_);
  std::span<const uint8_t> out = dnat(p, bytes, *scratch);
  return tdev_->Write(out);
}

}  // namespace lxtun
