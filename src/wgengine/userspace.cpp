// The node's packet path. Every packet crosses it on the node's loop, in
// straight-line code, without a queue except the stack's outbound one:
//
// From the mesh (FromMesh, once per datagram of a batch the magic socket
// read with one system call, or per frame from a relay):
//   1. magic socket: STUN and discovery messages are taken there; the rest
//      is WireGuard's, tagged with the peer's endpoint.
//   2. WireGuard device: handshakes are answered inside; a transport message
//      is authenticated and opened in place into a plain IP packet.
//   3. TUN wrapper: the packet is parsed once; LXMP and ping answers,
//      address rewriting for masquerading peers, the packet filter (with the
//      connection-failure tracker before it).
//   4. stack glue (the wrapper's policy, after the filter): lwIP takes the
//      packet for the node's own connections and forwards.
//
// To the mesh (ToMesh, once per batch: everything lwIP emitted towards the
// mesh since the last turn of the loop, from the stack's bounded outbound
// queue; a full queue drops, as a full link does, and TCP slows down):
//   1. TUN wrapper: each packet is parsed once; its flow is remembered so
//      that replies pass the filter, its source rewritten for a masquerading
//      peer, and it is counted.
//   2. WireGuard device: the peer is chosen by destination, the packet sealed
//      into a pooled buffer with headroom; packets waiting for a handshake are
//      staged there.
//   3. magic socket: each run of datagrams to one endpoint goes out in one
//      call: a batch of UDP datagrams (sendmmsg, with segmentation offload
//      where the kernel has it) on the direct path, or the relay's write
//      queue.
//
// Packets the wrapper makes itself (pongs, rejections, diagnostic pings)
// enter at step 2 of the way out; packets for the host side leave the stack
// through the wrapper's inbound injection.
#include "wgengine/userspace.h"

#include <boost/asio/post.hpp>

#include "lxd/system.h"
#include "net/lxdial/dialer.h"
#include "net/lxtun/device.h"
#include "net/lxtun/wrapper.h"
#include "net/netmon/monitor.h"
#include "util/eventbus/eventbus.h"
#include "util/envknob.h"
#include "util/format.h"
#include "util/metrics.h"
#include "util/version.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/netstack/impl.h"
#include "wireguard/device.h"

namespace wgengine {

namespace {

key::NodePublic FromDeviceKey(const wireguard::Key& k) { return key::NodePublic::FromRaw(k); }

}  // namespace

util::Result<std::unique_ptr<UserspaceEngine>> UserspaceEngine::New(Config config) {
  if (!config.EventBus) return util::Error::New("wgengine: Config.EventBus is required");
  if (!config.NetMon) return util::Error::New("wgengine: Config.NetMon is required");
  std::unique_ptr<UserspaceEngine> e(new UserspaceEngine(std::move(config)));
  if (auto err = e->Init()) {
    e->Close();
    return err;
  }
  return e;
}

UserspaceEngine::UserspaceEngine(Config config)
    : config_(std::move(config)), logf_(config_.Logf), timer_(config_.Executor) {}

UserspaceEngine::~UserspaceEngine() { Close(); }

util::Error UserspaceEngine::Init() {
  logf_("[v1] using fake (no-op) tun device");
  logf_("[v1] using fake (no-op) OS network configurator");
  logf_("[v1] using fake (no-op) DNS configurator");
  router_ = router::NewNoop(logf_);
  dns::ManagerOptions dopts_dns;
  dopts_dns.Logf = logf_;
  dopts_dns.OS = dns::NewNoopConfigurator(logf_);
  dopts_dns.Health = config_.HealthTracker;
  dopts_dns.Dial = config_.DNSDial;
  if (!dopts_dns.Dial) {
    dns_host_dialer_ = lxdial::Dialer::Create(config_.Executor, logf_);
    dopts_dns.Dial = resolver::HostDial(dns_host_dialer_);
  }
  dopts_dns.SkipTCPRetry = config_.DNSSkipTCPRetry;
  dopts_dns.GOOS = std::string(util::HostOS());
  dns_ = dns::Manager::NewManager(config_.Executor, std::move(dopts_dns));
  tun_ = lxtun::Wrapper::Wrap(logf_, std::make_unique<lxtun::FakeTUN>(), config_.Executor, config_.EventBus);
  logf_("link state: %+v", config_.NetMon->InterfaceState()->String());

  magicsock::Options mo;
  mo.EventBus = config_.EventBus;
  mo.Logf = logf_;
  mo.NetMon = config_.NetMon;
  mo.Port = config_.ListenPort;
  mo.HealthTracker = config_.HealthTracker;
  mo.DisableUPnP = config_.DisableUPnP;
  mo.EndpointsFunc = [this](const std::vector<lantcfg::Endpoint>& eps) {
    endpoints_ = eps;
    RequestStatus();
  };
  mo.ZEZEActiveFunc = [this] { RequestStatus(); };
  mo.HomeZEZEStateFunc = config_.HomeZEZEState;
  mo.ZEZEDial = config_.ZEZEDial;
  mo.IdleFunc = [this] { return tun_->IdleDuration(); };
  mo.PeerByKeyFunc = [this](const key::NodePublic&) -> std::optional<lantcfg::Node> { return std::nullopt; };
  mo.DefaultRouteInterface = [mon = config_.NetMon] {
    const auto st = mon->InterfaceState();
    const auto* prefixes = st->Prefixes(st->DefaultRouteInterface);
    return std::pair(st->DefaultRouteInterface, prefixes ? *prefixes : std::vector<util::netip::Prefix>{});
  };
  auto magic = magicsock::Conn::New(config_.Executor, std::move(mo));
  if (!magic) return util::Errorf("wgengine: %v", magic.error());
  magic_ = *magic;
  magic_->SetNetworkUp(config_.NetMon->InterfaceState()->AnyInterfaceUp());
  tun_->SetDiscoKey(magic_->DiscoPublicKey());

  logf_("Creating WireGuard device...");
  wireguard::DeviceOptions dopts;
  wglog_ = std::make_unique<WGLogFilter>(logf_, util::EnvBool("LX_DEBUG_RAW_WGLOG"));
  // The device logs per packet, garbage from anywhere included.
  dopts.Verbosef = wglog_->Verbose().ForPackets();
  dopts.Errorf = wglog_->Errors().ForPackets();
  device_ = std::make_unique<wireguard::Device>(*magic_, std::move(dopts));
  tun_->SetSendToWireGuard([this](std::span<const uint8_t> packet) {
    if (closing_) return;
    device_->SendPacket(packet);
    Kick();
  });
  if (auto err = magic_->OpenBind([this](std::span<uint8_t> datagram, const wireguard::EndpointPtr& source) {
        FromMesh(datagram, source);
      })) {
    return util::Errorf("wgengine: %v", err);
  }

  if (util::EnvBool("LX_DEBUG_CONNECT_FAILURES", true)) {
    OpenConnTracker::Peers peers;
    peers.ForIP = [this](util::netip::Addr a) { return peer_for_ip_ ? peer_for_ip_(a) : nullptr; };
    peers.DeviceKnows = [this](const key::NodePublic& k) { return device_->HasPeer(k.Raw()); };
    peers.LastRecv = [this](const key::NodePublic& k) { return magic_->LastRecvActivityOfNodeKey(k); };
    pendopen_ = std::make_unique<OpenConnTracker>(config_.Executor, logf_, std::move(peers));
    policy_.InboundPreFilter = [this](packet::Parsed& p) { return pendopen_->OnInbound(p); };
    policy_.OutboundPostFilter = [this](packet::Parsed& p) { return pendopen_->OnOutbound(p); };
  }

  InstallPingAnswers();
  InstallPolicy();

  logf_("Bringing WireGuard device up...");
  if (auto err = device_->Up()) return util::Errorf("wgdev.Up: %w", err);
  logf_("Bringing router up...");
  if (auto err = router_->Up()) return util::Errorf("router.Up: %w", err);
  logf_("Clearing router settings...");
  if (auto err = router_->Set(nullptr)) return util::Errorf("router.Set(nil): %w", err);

  if (auto flush = HostDNSCacheFlush(config_.Executor, logf_)) dns_flush_ = std::make_shared<CoalescedRunner>(flush);
  // Link changes are handled one at a time, in the order they come.
  event_client_ = config_.EventBus->Client("userspaceEngine");
  link_changes_ = event_client_->SubscribeFunc<netmon::ChangeDelta>([this](const netmon::ChangeDelta& d) { LinkChange(d); });
  logf_("Starting network monitor...");
  config_.NetMon->Start();

  if (config_.System) {
    config_.System->Set(tun_.get());
    config_.System->Set(magic_.get());
    config_.System->Set(router_.get());
  }
  logf_("Engine created.");
  return {};
}

void UserspaceEngine::Kick() {
  if (closing_ || !device_) return;
  auto next = device_->NextDeadline();
  if (!next) return;
  if (timer_due_ && *timer_due_ <= *next) return;
  timer_due_ = *next;
  timer_.expires_at(*next);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    timer_due_.reset();
    OnTimer();
  });
}

void UserspaceEngine::FromMesh(std::span<uint8_t> datagram, const wireguard::EndpointPtr& source) {
  if (closing_) return;
  std::span<const uint8_t> packet = device_->Receive(datagram, source);
  Kick();
  if (packet.empty()) return;
  // The wrapper's policy hands what passes the filter to the stack.
  tun_->Write(packet);
}

void UserspaceEngine::ToMesh(std::span<const std::span<const uint8_t>> packets) {
  if (closing_) return;
  to_seal_.clear();
  size_t rewrites = 0;
  for (std::span<const uint8_t> packet : packets) {
    if (rewrites == rewritten_.size()) rewritten_.emplace_back();
    std::span<const uint8_t> out = tun_->OutboundFromStack(packet, rewritten_[rewrites]);
    if (out.empty()) continue;
    if (out.data() == rewritten_[rewrites].data()) rewrites++;
    to_seal_.push_back(out);
  }
  device_->SendPackets(to_seal_);
  Kick();
}

void UserspaceEngine::AttachStack(std::shared_ptr<netstack::Impl> stack) {
  stack_ = std::move(stack);
  // The stack's packets are datagrams: one refused on the way (closed
  // engine, full socket) is lost like any other, and TCP sends it again.
  stack_->SetWriteToWireGuardBatch([this](std::span<const std::span<const uint8_t>> packets) { ToMesh(packets); });
  stack_->SetWriteToHost([this](std::span<const uint8_t> packet) {
    if (!closing_) tun_->InjectInboundPacketBuffer(packet).IgnoreError();
  });
  policy_.InboundPostFilter = [stack = stack_.get()](packet::Parsed& p) {
    return stack->InjectInbound(p.Buffer()) ? filter::Response::DropSilently : filter::Response::Accept;
  };
  policy_.OutboundPreFilter = [stack = stack_.get()](packet::Parsed& p) {
    return stack->HandleLocalPacket(p.Buffer()) ? filter::Response::DropSilently : filter::Response::Accept;
  };
  InstallPolicy();
  tun_->Start();
}

void UserspaceEngine::SetPeerAPIPortFunc(std::function<uint16_t(util::netip::Addr own)> fn) {
  policy_.PeerAPIPort = std::move(fn);
  InstallPolicy();
}

void UserspaceEngine::InstallPolicy() {
  if (tun_) tun_->SetPolicy(policy_);
}

void UserspaceEngine::OnTimer() {
  if (closing_) return;
  device_->Tick();
  Kick();
}

void UserspaceEngine::Close() {
  if (closing_) return;
  closing_ = true;
  if (event_client_) event_client_->Close();
  timer_.cancel();
  // The stack may outlive the engine: it no longer reaches into it.
  if (stack_) {
    stack_->SetWriteToWireGuardBatch(nullptr);
    stack_->SetWriteToHost(nullptr);
  }
  policy_ = {};
  InstallPolicy();
  pendopen_.reset();
  for (auto* table : {&icmp_pings_, &lxmp_pings_})
    for (auto& [_, p] : *table) p.timeout->cancel();
  if (dns_) dns_->Close();
  if (dns_host_dialer_) dns_host_dialer_->Close().IgnoreError();
  if (magic_) magic_->Close().IgnoreError();
  if (router_) router_->Close().IgnoreError();
  if (device_) device_->Close();
  if (tun_) tun_->Close();
}

util::Error UserspaceEngine::Reconfig(const wgcfg::Config& config, const router::Config& router_config,
                                      const dns::Config& dns_config) {
  const bool engine_changed = !have_last_cfg_ || !config.Equal(last_cfg_);
  const bool router_changed = !(router_config == last_router_);
  const bool dns_changed = !(dns_config == last_dns_);
  const uint16_t port = config_.RandomizeClientPort && config_.RandomizeClientPort() ? 0 : config_.ListenPort;
  const bool port_changed = port != 0 && magic_->LocalPort() != port;
  if (!engine_changed && !router_changed && !dns_changed && !port_changed) return ErrNoChanges();

  if (!(config.PrivateKey == last_private_)) {
    last_private_ = config.PrivateKey;
    magic_->SetPrivateKey(config.PrivateKey);
    device_->SetPrivateKey(config.PrivateKey.Raw());
  }
  last_cfg_ = config.Clone();
  have_last_cfg_ = true;
  magic_->SetPreferredPort(port);

  std::vector<util::Error> errs;
  if (router_changed) {
    last_router_ = router_config;
    logf_("wgengine: Reconfig: configuring router");
    auto err = router_->Set(&router_config);
    if (config_.HealthTracker) config_.HealthTracker.SetSubsystemError("router", err);
    if (err) {
      logf_("wgengine: Reconfig: router config failed (%v); continuing to DNS config so name resolution still works",
            err);
      errs.push_back(err);
    }
  }
  if (router_changed || dns_changed) {
    last_dns_ = dns_config;
    logf_("wgengine: Reconfig: configuring DNS");
    // The built-in resolver takes its part; the host's resolver is left
    // alone by the do-nothing configurator.
    util::Error err = dns_->Set(dns_config);
    if (config_.HealthTracker) config_.HealthTracker.SetSubsystemError("dns", err);
    if (err) errs.push_back(err);
  }
  logf_("[v1] wgengine: Reconfig done");
  Kick();
  if (errs.empty()) return {};
  return util::Error::Join(errs);
}

void UserspaceEngine::LinkChange(const netmon::ChangeDelta& delta) {
  if (closing_) return;
  const bool up = delta.New->AnyInterfaceUp();
  if (!up)
    logf_("LinkChange: all links down; pausing: %v", delta.String());
  else if (delta.RebindLikelyRequired)
    logf_("LinkChange: major, rebinding: %v", delta.String());
  else
    logf_("[v1] LinkChange: minor");
  if (config_.HealthTracker) config_.HealthTracker.SetAnyInterfaceUp(up);
  // Answers the host's resolver cached may belong to the old network.
  if (dns_flush_ && (!up || delta.RebindLikelyRequired)) dns_flush_->Request();
  magic_->SetNetworkUp(up);
  if (delta.RebindLikelyRequired) {
    major_changes_++;
    util::metrics::GetCounter("wgengine_major_changes").Add(1);
  } else {
    minor_changes_++;
    util::metrics::GetCounter("wgengine_minor_changes").Add(1);
  }
  if (!up) return;
  if (delta.RebindLikelyRequired) magic_->Rebind();
  magic_->ReSTUN(delta.RebindLikelyRequired ? "link-change-major" : "link-change-minor");
}

util::Result<Status> UserspaceEngine::GetStatus() const {
  if (closing_) return util::Error::New("engine closing; no status");
  Status st;
  st.ZEZEs = magic_->ZEZEs();
  st.LocalAddrs = endpoints_;
  for (const auto& k : device_->PeerKeys()) {
    auto stats = device_->Stats(k);
    if (!stats) continue;
    PeerStatusLite p;
    p.NodeKey = FromDeviceKey(k);
    p.RxBytes = static_cast<int64_t>(stats->rx_bytes);
    p.TxBytes = static_cast<int64_t>(stats->tx_bytes);
    p.LastHandshake = stats->last_handshake;
    st.Peers.push_back(p);
  }
  st.AsOf = util::Time::Now();
  return st;
}

void UserspaceEngine::RequestStatus() {
  // Requests coalesce: one report answers every request made before it ran.
  if (status_pending_ || closing_) return;
  status_pending_ = true;
  boost::asio::post(config_.Executor, [this] {
    status_pending_ = false;
    if (!status_callback_) return;
    auto st = GetStatus();
    if (st)
      status_callback_(&*st, {});
    else
      status_callback_(nullptr, st.error());
  });
}

StatusReport UserspaceEngine::ReportStatus(bool with_peers) {
  StatusReport report;
  auto st = GetStatus();
  if (!st) {
    logf_("wgengine: getStatus: %v", st.error());
    return report;
  }
  if (with_peers) report.Peers = std::move(st->Peers);
  report.Paths = magic_->Paths(with_peers);
  return report;
}

void UserspaceEngine::SetPeerConfigFunc(wgcfg::PeerConfigFunc fn) {
  if (!fn) util::Panic("SetPeerConfigFunc: nil fn");
  peer_config_fn_ = fn;
  device_->SetPeerLookupFunc(wgcfg::NewPeerLookupFunc(logf_, std::move(fn), *magic_));
}

void UserspaceEngine::SetPeerByIPPacketFunc(wgcfg::PeerByIPFunc fn) {
  device_->SetPeerByDestinationFunc(wgcfg::NewPeerByDestinationFunc(std::move(fn)));
}

void UserspaceEngine::SyncDevicePeer(const key::NodePublic& peer) {
  wglog_->ClearCache();
  wgcfg::SyncDevicePeer(*device_, peer_config_fn_, peer);
}

void UserspaceEngine::MarkDevicePeerForHandshake(const key::NodePublic& peer) {
  wglog_->ClearCache();
  device_->MarkPeerForHandshake(peer.Raw());
}

void UserspaceEngine::SetPeerSessionStateFunc(std::function<void(int state, const key::NodePublic& peer)> fn) {
  device_->SetSessionStateFunc([fn = std::move(fn)](wireguard::PeerSessionState s, const wireguard::Key& k) {
    if (fn) fn(static_cast<int>(s), FromDeviceKey(k));
  });
}

void UserspaceEngine::SetFilter(std::shared_ptr<const filter::Filter> f) {
  filter_ = f;
  tun_->SetFilter(std::move(f));
}
void UserspaceEngine::SetJailedFilter(std::shared_ptr<const filter::Filter> f) {
  tun_->SetJailedFilter(std::move(f));
}
std::shared_ptr<const filter::Filter> UserspaceEngine::GetFilter() const { return filter_; }

void UserspaceEngine::SetPeerRoutes(util::netip::Addr native4, util::netip::Addr native6,
                                    std::shared_ptr<const routemanager::OutboundTable> table) {
  tun_->SetPeerRoutes(native4, native6, std::move(table));
}

}  // namespace wgengine
