/*
 * Runs the node's local backend: it builds the control client, takes the status updates and
 * network maps that client reports, and drives a state machine that reconfigures the engine,
 * packet filter and listeners to match. New wires the backend into the engine, event bus and
 * socket layer through callbacks that call back into it, and Start creates a control client,
 * replacing any earlier one. Each control status goes through SetControlClientStatus into
 * ApplyControlStatus, which flags expired peers, saves changed prefs, installs the map through
 * SetNetMap and ends with StateMachine and AuthReconfig. Engine status reports likewise end in
 * StateMachine, which picks the next state and lets EnterState apply its effects.
 */
#include "ipn/ipnlocal/local.h"

#include <filesystem>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>
#include <openssl/sha.h>

#include "control/controlclient/errors.h"
#include "health/tracker.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/lxaddr/lxaddr.h"
#include "wgengine/filter/filter.h"
#include "wgengine/magicsock/magicsock.h"
#include "util/eventbus/bus.h"
#include "util/eventbus/eventbus.h"
#include "ipn/ipnlocal/machine_key.h"
#include "ipn/ipnlocal/netmap_cache.h"
#include "types/netmap/capability.h"
#include "net/netmon/monitor.h"
#include "util/envknob.h"
#include "util/format.h"
#include "util/json.h"
#include "util/version.h"
#include "util/fspath.h"

namespace ipnlocal {

namespace {

using namespace std::chrono_literals;

// A login URL is shown again rather than replaced while it is this fresh.
constexpr auto kLoginURLReuse = 6 * 24h + 23h;

// Lowercase hex of the SHA-256 of data; each digest byte becomes two digits, high nibble first, so
// the result is always 64 characters long. It serves as the serve config's ETag.
std::string HexSHA256(std::string_view data) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), sum);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : sum) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The packet filter's rules, compiled as every map gets them.
controlclient::CompiledPacketFilter CompileFilter(const std::vector<lantcfg::FilterRule>& rules) {
  // The compiled filter is returned together with any compile error, so the caller gets both.
  auto [compiled, err] = filter::CompileForNetworkMap(rules);
  return controlclient::CompiledPacketFilter{std::move(compiled), err};
}

// The machine's interfaces, for the exit-node routes and the filter's local ranges.
util::Result<std::vector<HostInterface>> HostInterfaces() {
  // A failure to read the network state is returned as the error; each interface is listed with
  // its loopback flag and, where the state has them, its prefixes.
  auto st = netmon::GetState();
  if (!st) return st.error();
  std::vector<HostInterface> out;
  for (const auto& [name, itf] : st->Interfaces) {
    HostInterface h;
    h.Name = name;
    h.Loopback = itf.IsLoopback();
    if (const auto* prefixes = st->Prefixes(name)) h.Prefixes = *prefixes;
    out.push_back(std::move(h));
  }
  return out;
}

}  // namespace

// Checks its inputs in order: a missing system record panics, while a missing control dialer or
// state store returns an error. It then builds the profile manager and attaches callbacks for
// whichever of the engine, bus and socket layer the system provides.
util::Result<std::unique_ptr<LocalBackend>> LocalBackend::New(Options opts) {
  if (!opts.System) util::Panic("NewLocalBackend: no system record");
  if (!opts.ControlDial) return util::Error::New("dialer to NewLocalBackend must be set");
  auto [store, have_store] = opts.System->StateStore.GetOK();
  if (!have_store) return util::Error::New("NewLocalBackend: no state store");
  std::unique_ptr<LocalBackend> b(new LocalBackend(std::move(opts)));

  // The store is shared with the node server, which keeps it alive longer
  // than the backend; the profile manager only borrows it.
  std::shared_ptr<ipn::StateStore> borrowed(store, [](ipn::StateStore*) {});
  // The profile manager is given a shared_ptr with a no-op deleter, so releasing it never frees
  // the store.
  auto pm = ProfileManager::New(borrowed, b->opts_.Logf.WithPrefix("pm: "));
  if (!pm) return pm.error();
  b->pm_ = std::move(*pm);

  // The destructor clears this registration only if it still points at this backend.
  b->sys_.C2NHandler.Set(b.get());
  if (auto [engine, ok] = b->sys_.Engine.GetOK(); ok) {
    b->engine_ = engine;
    LocalBackend* raw = b.get();
    // The engine callbacks capture the raw backend pointer and read its state at call time, such
    // as the peer routes, the peer index and the current map.
    engine->SetStatusCallback(
        [raw](const wgengine::Status* st, const util::Error& err) { raw->OnEngineStatus(st, err); });
    engine->SetPeerConfigFunc([raw](const key::NodePublic& k) { return raw->peer_routes_.peerConfig(k); });
    engine->SetPeerByIPPacketFunc([raw](const util::netip::Addr& a) { return raw->peer_routes_.lookupPeerByIP(a); });
    // A structured binding is captured by an init-capture: clang 14 cannot
    // capture one by name.
    raw->peer_routes_.SetDataPlanePeerRoutesFunc(
        [engine = engine](util::netip::Addr a4, util::netip::Addr a6, std::shared_ptr<const routemanager::OutboundTable> t) {
          engine->SetPeerRoutes(a4, a6, std::move(t));
        });
    engine->SetPeerForIPFunc([raw](util::netip::Addr a) { return raw->PeerForIP(a); });
    // Maps the engine's log name for a peer key to a readable label: the short key plus the
    // hostname, or the node name when the peer has no host info. The result is empty when there is
    // no map or no match.
    engine->SetWGPeerLookup([raw](std::string_view log_name) -> std::string {
      if (!raw->nm_) return {};
      for (const auto& p : raw->nm_->Peers)
        if (p->Key.WireGuardGoString() == log_name)
          return p->Key.ShortString() + " " + (p->Hostinfo ? p->Hostinfo->Hostname : p->Name);
      return {};
    });
    // Nothing is allowed until a map says otherwise.
    b->UpdateFilter();
  }
  if (auto [bus, ok] = b->sys_.Bus.GetOK(); ok) {
    LocalBackend* raw = b.get();
    b->bus_client_ = bus->Client("ipnlocal");
    // Peers reach this node through its home relay: the control server
    // tells them which one it is.
    b->home_sub_ = b->bus_client_->SubscribeFunc<magicsock::HomeZEZEChanged>([raw](const magicsock::HomeZEZEChanged& e) {
      // Skipped during shutdown and when the home relay is unchanged, so the control client only
      // hears of real changes.
      if (raw->shutting_down_ || raw->net_info_.PreferredZEZE == e.New) return;
      raw->net_info_.PreferredZEZE = e.New;
      if (raw->cc_) raw->cc_->SetNetInfo(raw->net_info_);
    });
  }
  b->RestoreComponentLogging();
  // What the network check found goes to the control server with the next
  // map request.
  if (auto [magic, ok] = b->sys_.MagicSock.GetOK(); ok) {
    LocalBackend* raw = b.get();
    (void)magic->SetNetInfoCallback([raw, alive = std::weak_ptr<void>(b->alive_)](const lantcfg::NetInfo& ni) {
      // alive_ is a member, so an expired weak pointer means the backend is gone and the raw
      // pointer must not be used.
      if (alive.expired() || raw->shutting_down_) return;
      raw->net_info_ = ni;
      if (raw->cc_) raw->cc_->SetNetInfo(ni);
    });
  }
  return b;
}

// services_ctx_ is a cancellable child of a background context on the executor; both Shutdown and
// the destructor cancel it.
LocalBackend::LocalBackend(Options opts)
    : opts_(std::move(opts)),
      sys_(*opts_.System),
      bus_(util::kVersion, opts_.Logf),
      expiry_(opts_.Logf),
      login_flags_(opts_.LoginFlags),
      services_ctx_(util::Context::Background(opts_.Executor).WithCancel()) {}

// The C2N registration is cleared only if no other backend has replaced it.
LocalBackend::~LocalBackend() {
  closePeerAPIListenersLocked();
  services_ctx_.Cancel();
  if (sys_.C2NHandler.GetOK().first == this) sys_.C2NHandler.Set(nullptr);
}

// A copy of the current map with its peer list emptied, or null when there is no map; the stored
// map is not modified.
std::shared_ptr<const netmap::NetworkMap> LocalBackend::NetMapNoPeers() const {
  if (!nm_) return nm_;
  auto copy = std::make_shared<netmap::NetworkMap>(*nm_);
  copy->Peers.clear();
  return copy;
}

void LocalBackend::SendPrefs() {
  ipn::Notify n;
  n.Prefs = std::make_shared<const ipn::Prefs>(pm_->CurrentPrefs());
  Send(std::move(n));
}

// The host info reported to the control server: the version, log IDs, OS and the hostname from
// prefs, with the userspace flags set true and the app connector flag false.
lantcfg::Hostinfo LocalBackend::NewHostinfo(const std::string& frontend_log_id) const {
  lantcfg::Hostinfo hi;
  hi.IPNVersion = util::kVersion;
  hi.BackendLogID = opts_.LogID;
  hi.FrontendLogID = frontend_log_id;
  hi.OS = opts_.OS;
  hi.Hostname = pm_->CurrentPrefs().Hostname;
  hi.Package = "lxnet";
  // The node has no TUN device: everything ends in the userspace stack.
  hi.Userspace = opt::Bool(true);
  hi.UserspaceRouter = opt::Bool(true);
  hi.AppConnector = opt::Bool(false);
  return hi;
}

// Falls back to kDefaultControlURL when prefs hold none.
std::string LocalBackend::ControlURL() const {
  const auto& url = pm_->CurrentPrefs().ControlURL;
  return url.empty() ? kDefaultControlURL : url;
}

// Loads or creates the machine key through the state store, passing the current key in; on failure
// machine_key_ is left as it was.
util::Error LocalBackend::InitMachineKey() {
  auto k = ipnlocal::InitMachineKey(*sys_.StateStore.Get(), machine_key_, opts_.Logf);
  if (!k) return util::Errorf("initMachineKey: %w", k.error());
  machine_key_ = *k;
  return {};
}

// Shutdown runs detached on the executor, so the caller does not wait for it.
void LocalBackend::ShutdownClient(std::shared_ptr<controlclient::Auto> cc) {
  if (!cc) return;
  asio::co_spawn(opts_.Executor, [cc]() -> asio::awaitable<void> { co_await cc->Shutdown(); }, asio::detached);
}

// Validates the control URL, shuts down any previous client, resets login and listener state,
// merges the prefs, then builds a new control client and runs the state machine.
util::Error LocalBackend::Start(StartOptions opts) {
  Logf("Start");
  // A control URL containing whitespace is rejected before anything is torn down.
  if (opts.UpdatePrefs && opts.UpdatePrefs->ControlURL.find_first_of(" \t\r\n") != std::string::npos)
    return util::Errorf("Start: invalid control URL %q", opts.UpdatePrefs->ControlURL);

  auto previous = std::move(cc_);
  ShutdownClient(previous);

  hostinfo_ = NewHostinfo(opts.FrontendLogID);
  util::json::Writer hw;
  util::jsoncodec::Encode(hw, hostinfo_);
  Logf("Start: Hostinfo: %s", hw.str());

  // A login URL from an earlier client is dropped so that StartLoginInteractiveAs cannot reuse it.
  auth_url_.clear();
  auth_url_time_ = {};
  // The node starts over: its listeners open again once it runs, and the
  // new host information announces them.
  closePeerAPIListenersLocked();
  // The state goes back to NoState, so the StateMachine call at the end chooses the next state
  // afresh.
  state_ = ipn::State::NoState;

  ipn::Prefs prefs = pm_->CurrentPrefs();
  if (opts.UpdatePrefs) {
    auto persist = prefs.Config;
    prefs = *opts.UpdatePrefs;
    prefs.Config = persist;  // the identity is the profile's, never the caller's
    // Only a real change is saved and logged; when saving fails the new prefs stay in use in
    // memory.
    if (!(prefs == pm_->CurrentPrefs())) {
      Logf("Start: updated prefs: %v, reason: %v", prefs.String(), "opts.UpdatePrefs");
      if (auto err = pm_->SetPrefs(prefs, pm_->CurrentProfile().NetworkProfile))
        Logf("Start: failed to save updated and reconciled prefs (but still using updated prefs in memory): %v",
             err);
    }
  }
  hostinfo_.Hostname = prefs.Hostname;
  hostinfo_.RequestTags = prefs.AdvertiseTags;

  // The machine key is created up front only when the node should run; otherwise the getter below
  // creates it on first use.
  if (prefs.WantRunning) {
    if (auto err = InitMachineKey()) return err;
  }
  Logf("Start: serverMode=%v", false);

  controlclient::Options co;
  co.Executor = opts_.Executor;
  if (prefs.Config) co.Persist = *prefs.Config;
  // Reads machine_key_ each time the control client calls it, so a key created later is seen.
  co.GetMachinePrivateKey = [this]() -> util::Result<key::MachinePrivate> {
    if (machine_key_.IsZero()) {
      if (auto err = InitMachineKey()) return err;
    }
    return machine_key_;
  };
  co.ServerURL = ControlURL();
  co.AuthKey = opts.AuthKey;
  auth_key_ = opts.AuthKey;
  co.Hostinfo = hostinfo_;
  if (auto [magic, ok] = sys_.MagicSock.GetOK(); ok) co.DiscoPublicKey = magic->DiscoPublicKey();
  co.Logf = opts_.Logf.WithPrefix("control: ");
  co.DebugFlags = {"netstack"};
  if (auto [h, ok] = sys_.HealthTracker.GetOK(); ok) co.HealthTracker = *h;
  co.Dialer = opts_.ControlDial;
  if (auto [bus, ok] = sys_.Bus.GetOK(); ok) co.Bus = bus->shared_from_this();
  co.Observer = this;
  co.ControlKnobs = sys_.ControlKnobs.GetOK().first;
  co.CompilePacketFilter = CompileFilter;
  // Every C2N request from this client is served by the program's route table against this
  // backend.
  co.C2NHandler = [this](const util::Context& ctx,
                         controlclient::C2NRequest req) -> asio::awaitable<controlclient::C2NResponse> {
    co_return co_await C2NRoutes::Program().Serve(*this, ctx, req);
  };
  // The client starts paused when prefs' Sync equals false or when the node is stopped while
  // holding a map.
  co.StartPaused = ShouldPause();
  co.InsecureTLSForTests = opts_.InsecureTLSForTests;
  auto cc = controlclient::Auto::New(std::move(co));
  if (!cc) return cc.error();
  cc_ = *cc;
  // The cached map is loaded only after cc_ is set, because loading applies it as a status from
  // cc_.
  if (NetmapCacheAllowed() && prefs.Config) LoadCachedNetmap(prefs.Config->PrivateNodeKey);
  // Endpoints and net info learned before this client existed are handed to it, so it need not
  // wait for the next report.
  if (!endpoints_.empty()) cc_->UpdateEndpoints(endpoints_);
  if (!(net_info_ == lantcfg::NetInfo{})) cc_->SetNetInfo(net_info_);

  Logf("Backend: logs: be:%v fe:%v", opts_.LogID, opts.FrontendLogID);
  SendPrefs();

  // Logs in at startup only with an existing node key and when not logged out, with the
  // startup-key-neutral bit cleared from the flags.
  if (!prefs.LoggedOut && prefs.Config && !prefs.Config->PrivateNodeKey.IsZero())
    cc_->Login(static_cast<controlclient::LoginFlags>(login_flags_ & ~kLoginStartupKeyNeutral));
  StateMachine();
  return {};
}

util::Error LocalBackend::StartLoginInteractiveAs(const ActorID& actor) {
  if (!cc_) return util::Error::New("StartLoginInteractive: no control client");
  // A login URL younger than kLoginURLReuse is shown again instead of starting a new login: one
  // from two days ago is reused, one from eight days ago is not.
  const bool recent = !auth_url_.empty() && Now().Sub(auth_url_time_) < kLoginURLReuse;
  Logf("StartLoginInteractiveAs(%q): url=%v", actor, recent);
  if (recent) {
    PopBrowserAuth(auth_url_);
    return {};
  }
  // The actor is kept so that the next URL from the control server is shown even if it equals the
  // previous one.
  auth_actor_ = actor;
  // Adds the interactive flag and clears the startup-key-neutral bit.
  const unsigned flags = (login_flags_ & ~kLoginStartupKeyNeutral) | kLoginInteractive;
  cc_->Login(static_cast<controlclient::LoginFlags>(flags));
  return {};
}

// ---- the state machine ----

ipn::State LocalBackend::NextState() const {
  // The rules are tried in order and the first that matches decides the state.
  const ipn::Prefs& prefs = pm_->CurrentPrefs();
  const bool have_node_key = prefs.Config && !prefs.Config->PrivateNodeKey.IsZero();
  using S = ipn::State;
  // A node with a key that does not want to run is Stopped whatever its map, unless it is logged
  // out or blocked.
  if (!prefs.WantRunning && !prefs.LoggedOut && !blocked_ && have_node_key) return S::Stopped;
  // Without a map most states are kept; a Stopped node whose stop rule no longer holds moves to
  // Starting, and an unexpected state is logged and kept.
  if (!nm_) {
    if ((cc_ && cc_->AuthCantContinue()) || prefs.LoggedOut) return S::NeedsLogin;
    switch (state_) {
      case S::NoState:
      case S::NeedsLogin:
      case S::Starting:
      case S::Running:
        return state_;
      case S::Stopped:
        return S::Starting;
      default:
        Logf("unexpected no-netmap state transition for %v", ipn::ToString(state_));
        return state_;
    }
  }
  if (!prefs.WantRunning) return S::Stopped;
  if (key_expired_) return S::NeedsLogin;
  if (!nm_->SelfNode.MachineAuthorized) return S::NeedsMachineAuth;
  // Starting becomes Running once the engine reports a peer with a handshake or LiveZEZEs above
  // zero.
  if (state_ == S::Starting)
    return engine_status_.NumLive > 0 || engine_status_.LiveZEZEs > 0 ? S::Running : S::Starting;
  // Running stays Running; any other state with a valid map, such as NeedsLogin after a login,
  // goes to Starting.
  if (state_ == S::Running) return S::Running;
  return S::Starting;
}

void LocalBackend::StateMachine() { EnterState(NextState()); }

// Pauses when prefs' Sync equals false, or when the node is stopped while holding a map.
bool LocalBackend::ShouldPause() const {
  const ipn::Prefs& prefs = pm_->CurrentPrefs();
  if (prefs.Sync.EqualBool(false)) return true;
  return state_ == ipn::State::Stopped && nm_ != nullptr;
}

void LocalBackend::UpdatePause() {
  if (cc_) cc_->SetPaused(ShouldPause());
}

void LocalBackend::BlockEngineUpdates(bool block) {
  Logf("blockEngineUpdates(%v)", block);
  blocked_ = block;
}

// The pause and health updates run even when the state is unchanged; the notification and
// reconfiguration run only on a change.
void LocalBackend::EnterState(ipn::State next) {
  const ipn::State prev = state_;
  state_ = next;
  // Entering Running clears any pending login URL.
  if (next == ipn::State::Running && prev != ipn::State::Running) {
    auth_url_.clear();
    auth_url_time_ = {};
  }
  UpdatePause();
  const ipn::Prefs& prefs = pm_->CurrentPrefs();
  if (auto [h, ok] = sys_.HealthTracker.GetOK(); ok) h->SetIPNState(ipn::ToString(next), prefs.WantRunning);
  if (next == prev) return;
  Logf("Switching ipn state %v -> %v (WantRunning=%v, nm=%v)", ipn::ToString(prev), ipn::ToString(next),
       prefs.WantRunning, nm_ != nullptr);
  ipn::Notify n;
  n.State = next;
  Send(std::move(n));

  // The peer API serves only while the node runs.
  if (prev == ipn::State::Running) closePeerAPIListenersLocked();
  if (next == ipn::State::Running) initPeerAPIListener();

  // NeedsLogin blocks engine updates and then tears the configuration down like Stopped and
  // NoState; Starting and NeedsMachineAuth reconfigure and ask for engine status, which comes back
  // through OnEngineStatus into StateMachine.
  switch (next) {
    case ipn::State::NeedsLogin:
      BlockEngineUpdates(true);
      [[fallthrough]];
    case ipn::State::Stopped:
    case ipn::State::NoState:
      ReconfigDown();
      break;
    case ipn::State::Starting:
    case ipn::State::NeedsMachineAuth:
      AuthReconfig();
      if (engine_) engine_->RequestStatus();
      break;
    default:
      break;
  }
}

// Pushes the current map and prefs into the engine as WireGuard, router and DNS config; it returns
// quietly during shutdown, while blocked, before any map, or when prefs do not want the node
// running.
void LocalBackend::AuthReconfig() {
  if (!engine_) return;
  if (shutting_down_) {
    Logf("[v1] authReconfig: skipping because in shutdown");
    return;
  }
  if (blocked_) {
    Logf("[v1] authReconfig: blocked, skipping.");
    return;
  }
  if (!nm_) {
    Logf("[v1] authReconfig: netmap not yet valid. Skipping.");
    return;
  }
  const ipn::Prefs& prefs = pm_->CurrentPrefs();
  // An absent DNS result becomes an empty DNS config when passed to Reconfig.
  auto dns_config = DNSConfigForNetmap(nm_.get(), prefs, key_expired_, opts_.OS, opts_.Logf);
  if (!prefs.WantRunning) {
    Logf("[v1] authReconfig: skipping because !WantRunning.");
    return;
  }
  const unsigned flags = prefs.RouteAll ? 0x02 : 0;
  const wgcfg::Config config = WGConfig(*nm_, prefs);
  const bool one_cgnat = ShouldUseOneCGNATRoute(opts_.Logf, opt::Bool(), opts_.OS, {});
  // Peers whose routes change with the route preferences are synced before the full reconfig.
  for (const auto& [k, _] :
       peer_routes_.updateRouteManagerPrefs(prefs.ExitNodeID, ExitNodeSelected(prefs), prefs.RouteAll, one_cgnat))
    engine_->SyncDevicePeer(k);
  const router::Config router_config =
      RouterConfig(config, prefs, *nm_, peer_routes_.OSRoutes(), HostInterfaces, opts_.Logf);
  peer_routes_.setDataPlanePeerRoutes();
  // ErrNoChanges means nothing changed and is not logged; any other result, success included, is
  // logged at v1.
  auto err = engine_->Reconfig(config, router_config, dns_config.value_or(dns::Config{}));
  if (err.Is(wgengine::ErrNoChanges())) return;
  Logf("[v1] authReconfig: ra=%v dns=%v 0x%02x: %v", prefs.RouteAll, prefs.CorpDNS, flags, err);
}

// Empty WireGuard, router and DNS configs take everything down; a result of no changes is not
// treated as an error.
void LocalBackend::ReconfigDown() {
  if (!engine_) return;
  auto err = engine_->Reconfig(wgcfg::Config{}, router::Config{}, dns::Config{});
  if (err && !err.Is(wgengine::ErrNoChanges())) Logf("Reconfig(down): %v", err);
}

// The filters are rebuilt only when the computed inputs differ from the last ones, so installing a
// map with the same rules costs one comparison.
void LocalBackend::UpdateFilter() {
  if (!engine_) return;
  const ipn::Prefs& prefs = pm_->CurrentPrefs();
  FilterInputs in = ComputeFilterInputs(nm_.get(), &prefs, HostInterfaces, opts_.Logf);
  if (last_filter_inputs_ && last_filter_inputs_->Equal(in)) return;
  if (!nm_)
    Logf("[v1] netmap packet filter: (not ready yet)");
  else if (in.ShieldsUp)
    Logf("[v1] netmap packet filter: (shields up)");
  else
    Logf("[v1] netmap packet filter: %v filters", in.FilterMatch ? in.FilterMatch->size() : 0);
  // The capability test reads the map current when a packet is judged.
  filter::CapTestFunc has_cap = [this](const util::netip::Addr& src, std::string_view cap) {
    return SrcIPHasCapForFilter(nm_.get(), src, cap);
  };
  Filters f = BuildFilters(in, filter_.get(), jailed_filter_.get(), has_cap, FilterHooks{}, opts_.Logf);
  filter_ = f.Normal;
  jailed_filter_ = f.Jailed;
  // The inputs are stored only after the build, so the next call compares against what is
  // installed.
  last_filter_inputs_ = std::move(in);
  engine_->SetFilter(filter_);
  engine_->SetJailedFilter(jailed_filter_);
}

// Hands the current map to the observer, the peer routes, the socket layer and the DNS fallback
// cache, then tells the engine which peers need a new handshake or a resync, and refreshes the
// filter last so it sees the new map.
void LocalBackend::InstallMapInDataPlane() {
  if (netmap_observer_ && nm_) netmap_observer_(*nm_);
  auto update = peer_routes_.updatePeers(nm_.get());
  peer_routes_.setDataPlanePeerRoutes();
  if (auto [magic, ok] = sys_.MagicSock.GetOK(); ok && nm_) {
    magic->SetNetworkMap(nm_->SelfNode, nm_->Peers);
    magic->SetZEZEMap(nm_->ZEZEMap);
  }
  // The relays can resolve the control server's name should the host's DNS fail.
  if (nm_ && nm_->ZEZEMap) dnsfallback::UpdateCache(*nm_->ZEZEMap);
  if (engine_) {
    for (const auto& k : update.DiscoChanged) engine_->MarkDevicePeerForHandshake(k);
    for (const auto& [k, _] : update.RouteChanges) engine_->SyncDevicePeer(k);
  }
  UpdateFilter();
}

// ---- control client status ----

void LocalBackend::SetControlClientStatus(controlclient::Client* client, const controlclient::Status& st) {
  if (shutting_down_) {
    Logf("ignoring SetControlClientStatus during controlclient shutdown");
    return;
  }
  // Status from a client that Start has replaced is dropped, so a late update cannot override the
  // current client.
  if (!cc_ || client != cc_.get()) {
    Logf("Ignoring SetControlClientStatus from old client");
    return;
  }
  if (control_status_observer_) control_status_observer_(st.Err);
  ApplyControlStatus(client, st);
}

// An error ends processing early: EOF is only logged at v1, and user-visible errors reach
// watchers. A successful status updates expiry, login, prefs and the map in that order, then runs
// the state machine.
void LocalBackend::ApplyControlStatus(controlclient::Client* client, const controlclient::Status& st) {
  if (st.Err) {
    if (st.Err.Is(util::ErrEOF())) {
      Logf("[v1] Received error: EOF");
      return;
    }
    Logf("Received error: %v", st.Err);
    if (controlclient::IsUserVisible(st.Err)) {
      ipn::Notify n;
      n.ErrMessage = st.Err.Message();
      Send(std::move(n));
    }
    return;
  }
  // Counts successful deliveries; an armed expiry timer fires only if no newer status has arrived
  // since it was set.
  status_deliveries_++;

  std::shared_ptr<const netmap::NetworkMap> nm = st.NetMap;
  if (nm) {
    // Expired peers are flagged before the timer is armed and the map installed, so neither treats
    // them as live.
    nm = expiry_.FlagExpiredPeers(nm, Now());
    ArmExpiryTimer(*nm, client, st);
    const bool was_expired = key_expired_;
    key_expired_ = !nm->SelfNode.KeyExpiry.IsZero() && nm->SelfNode.KeyExpiry.Add(expiry_.ClockDelta()) < Now();
    // A key that was expired and no longer is lifts the engine block set when login was needed.
    if (was_expired && !key_expired_) BlockEngineUpdates(false);
  }

  // A finished login, while blocked or while a login URL is pending, unblocks the engine,
  // reconfigures it and tells watchers the login finished.
  if (st.LoggedIn && (blocked_ || !auth_url_.empty())) {
    if (blocked_) BlockEngineUpdates(false);
    AuthReconfig();
    ipn::Notify n;
    n.LoginFinished = true;
    Send(std::move(n));
  }

  ipn::Prefs prefs = pm_->CurrentPrefs();
  bool changed = false;
  // Prefs changes are gathered into one save: the default control URL is recorded, the persisted
  // identity follows the client's, and a finished login clears LoggedOut and, if a URL was
  // pending, sets WantRunning.
  if (prefs.ControlURL.empty()) {
    prefs.ControlURL = ControlURL();
    changed = true;
  }
  if (st.Persist && !(prefs.Config && *prefs.Config == *st.Persist)) {
    prefs.Config = st.Persist;
    changed = true;
  }
  if (st.LoggedIn) {
    if (!auth_url_.empty()) {
      auth_url_.clear();
      auth_url_time_ = {};
      if (!prefs.WantRunning) {
        prefs.WantRunning = true;
        changed = true;
      }
    }
    if (prefs.LoggedOut) {
      prefs.LoggedOut = false;
      changed = true;
    }
  }
  ipn::NetworkProfile network = pm_->CurrentProfile().NetworkProfile;
  if (nm) {
    // The network profile is rebuilt from the map's DNS suffix, domain and display name, and
    // counts as a change only if it differs.
    ipn::NetworkProfile from_map{nm->MeshDNSSuffix(), nm->Domain, nm->LantnetDisplayName()};
    if (!(from_map == network)) {
      network = from_map;
      changed = true;
    }
  }
  if (changed) {
    if (auto err = pm_->SetPrefs(prefs, network)) Logf("Failed to save new controlclient state: %v", err);
    SendPrefs();
  }

  if (nm) {
    // Peer diffs are sent only when there was a previous map: a peer counts as changed when it is
    // new or unequal, and as removed when only the old map has its ID. For old {1,2} and new
    // {2',3}, changed is {2',3} and removed is {1}.
    const bool first_map = nm_ == nullptr;
    auto previous = nm_;
    SetNetMap(nm);
    if (engine_) engine_->SetSelfNode(std::make_shared<const lantcfg::Node>(nm->SelfNode));
    ipn::Notify n;
    n.SelfChange = std::make_shared<const lantcfg::Node>(nm->SelfNode);
    if (!first_map && previous) {
      std::map<lantcfg::NodeID, netmap::NodeView> before;
      for (const auto& p : previous->Peers) before[p->ID] = p;
      for (const auto& p : nm->Peers) {
        auto it = before.find(p->ID);
        if (it == before.end() || !(*it->second == *p)) n.PeersChanged.push_back(p);
        if (it != before.end()) before.erase(it);
      }
      for (const auto& [id, _] : before) n.PeersRemoved.push_back(id);
    }
    Send(std::move(n));
  }

  // A new URL is stored with its time and shown; a URL equal to the stored one is shown again only
  // when an actor asked to log in.
  if (!st.URL.empty()) {
    Logf("Received auth URL: %.20v...", st.URL);
    const bool is_new = st.URL != auth_url_;
    if (is_new) {
      auth_url_ = st.URL;
      auth_url_time_ = Now();
    }
    if (is_new || auth_actor_) {
      PopBrowserAuth(st.URL);
      auth_actor_.reset();
    }
  }

  // StateMachine runs first so that a move to NeedsLogin has already blocked engine updates and
  // AuthReconfig skips.
  StateMachine();
  AuthReconfig();
}

// Replacing the timer destroys and cancels any earlier one, and with no expiry ahead the timer is
// simply dropped. Otherwise it waits until 10 seconds past the next expiry (an expiry 5 minutes
// out fires after 5m10s), then replays the same status so the expired peers get flagged.
void LocalBackend::ArmExpiryTimer(const netmap::NetworkMap& nm, controlclient::Client* client,
                                  const controlclient::Status& st) {
  const util::Time next = expiry_.NextPeerExpiry(nm, Now());
  if (next.IsZero()) {
    expiry_timer_.reset();
    return;
  }
  const auto wait = next.Sub(Now()) + 10s;
  expiry_timer_ = std::make_unique<asio::steady_timer>(opts_.Executor, wait);
  const uint64_t delivery = status_deliveries_;
  expiry_timer_->async_wait([this, client, st, wait, delivery](const boost::system::error_code& ec) {
    // A cancelled wait, a newer status or a shutdown makes the captured status stale, so nothing
    // is replayed.
    if (ec || delivery != status_deliveries_ || shutting_down_) return;
    Logf("setClientStatus: netmap expiry timer triggered after %v", wait);
    SetControlClientStatus(client, st);
  });
}

// Only absolute https URLs may be sent to a browser, or http ones when the control URL itself is
// http.
bool LocalBackend::ValidPopURL(const std::string& url) const {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return false;
  if (u->scheme() == "https") return true;
  return u->scheme() == "http" && ControlURL().starts_with("http://");
}

// An expired node key first blocks and tears down the engine and drops Running back to Starting;
// the URL reaches watchers only if ValidPopURL accepts it.
void LocalBackend::PopBrowserAuth(const std::string& url) {
  Logf("popBrowserAuthNow(%q): url=%v, key-expired=%v", auth_actor_.value_or(""), !url.empty(), key_expired_);
  if (key_expired_) {
    BlockEngineUpdates(true);
    ReconfigDown();
    if (state_ == ipn::State::Running) EnterState(ipn::State::Starting);
  }
  if (!ValidPopURL(url)) return;
  ipn::Notify n;
  n.BrowseToURL = url;
  Send(std::move(n));
}

// ---- installing a network map ----

void LocalBackend::SetNetMap(std::shared_ptr<const netmap::NetworkMap> nm) {
  // The active login is logged when it changes; a map without the user's profile reports
  // "<missing-profile>".
  std::string login = "<missing-profile>";
  if (nm) {
    auto it = nm->UserProfiles.find(nm->SelfNode.User);
    if (it != nm->UserProfiles.end()) login = it->second.LoginName;
  }
  if (nm && login != active_login_) {
    Logf("active login: %v", login);
    active_login_ = login;
  }
  nm_ = std::move(nm);

  // Every lookup of a node by address or name asks this index of the map.
  peers_ = nm_ ? std::make_shared<const PeerIndex>(*nm_) : std::make_shared<const PeerIndex>();

  InstallMapInDataPlane();
  UpdatePause();
  // A running node's peer API listener is set up again for the new map.
  if (state_ == ipn::State::Running) initPeerAPIListener();
  if (nm_) {
    if (auto [h, ok] = sys_.HealthTracker.GetOK(); ok) {
      std::map<std::string, health::ControlMessage> messages;
      for (const auto& [id, m] : nm_->DisplayMessages) {
        health::ControlMessage cm;
        cm.Title = m.Title;
        cm.Text = m.Text;
        cm.Severity = m.Severity;
        cm.ImpactsConnectivity = m.ImpactsConnectivity;
        messages[id] = cm;
      }
      h->SetControlHealth(std::move(messages));
    }
    // Maps that came from the cache are not written back to it.
    if (!nm_->Cached) UpdateNetmapCache(*nm_);
  }
}

// A map from the control server replaces the cache when the server asks for
// caching; otherwise no cache of the profile may outlive it.
void LocalBackend::UpdateNetmapCache(const netmap::NetworkMap& nm) {
  NetmapCache cache(opts_.VarRoot, pm_->CurrentProfile().ID);
  if (nm.HasCap(netmap::Capability("cache-network-maps")) && NetmapCacheAllowed()) {
    // Failures are logged rather than returned; an unusable cache location skips the write.
    if (!cache.usable()) {
      Logf("profile data directory: %v", "no profile ID or state directory");
    } else if (auto err = cache.Write(nm)) {
      Logf("write netmap to cache: %v", err);
    }
  } else if (auto err = cache.Remove()) {
    Logf("write netmap to cache: %v", err);
  }
}

// Applies a cached map as a logged-in status straight through ApplyControlStatus, bypassing the
// shutdown and old-client checks in SetControlClientStatus, so it goes through the same expiry,
// prefs and state steps as a live map.
void LocalBackend::LoadCachedNetmap(const key::NodePrivate& node_key) {
  NetmapCache cache(opts_.VarRoot, pm_->CurrentProfile().ID);
  if (!cache.usable()) {
    Logf("profile data directory: %v", "no profile ID or state directory");
    return;
  }
  auto nm = cache.Load(node_key, CompileFilter);
  if (!nm) {
    Logf("load netmap from cache: %v", nm.error());
    return;
  }
  Logf("loaded netmap from disk cache; %d peers", (*nm)->Peers.size());
  controlclient::Status st;
  st.LoggedIn = true;
  st.NetMap = std::move(*nm);
  ApplyControlStatus(cc_.get(), st);
}

// Answers from the peer index that SetNetMap rebuilds with each map.
netmap::NodeView LocalBackend::PeerForIP(util::netip::Addr addr) const { return peers_->ForIP(addr); }

// ---- engine status ----

void LocalBackend::OnEngineStatus(const wgengine::Status* st, const util::Error& err) {
  if (err) {
    Logf("wgengine status error: %v", err);
    return;
  }
  if (!st) return;
  // Reports older than the last accepted one are dropped, so out-of-order delivery cannot move the
  // state back.
  if (st->AsOf < last_engine_status_) return;
  last_engine_status_ = st->AsOf;
  ipn::EngineStatus es;
  // Bytes are totalled over all peers, and each peer with a handshake time counts as live: three
  // peers with one handshake give NumLive 1, which is enough for Starting to become Running.
  for (const auto& p : st->Peers) {
    es.RBytes += p.RxBytes;
    es.WBytes += p.TxBytes;
    if (!p.LastHandshake.IsZero()) es.NumLive++;
  }
  es.LiveZEZEs = st->ZEZEs;
  engine_status_ = es;
  // Endpoints are sent to the control client only when they change.
  if (cc_ && st->LocalAddrs != endpoints_) {
    endpoints_ = st->LocalAddrs;
    cc_->UpdateEndpoints(endpoints_);
  }
  StateMachine();
  ipn::Notify n;
  n.Engine = es;
  Send(std::move(n));
}

// Pairs the control server's time with the local time now to update the expiry manager's clock
// delta.
void LocalBackend::OnControlTime(util::Time control_now) { expiry_.OnControlTime(control_now, Now()); }

// ---- preferences, notifications, forwarding configuration ----

util::Error LocalBackend::EditPrefs(const std::function<void(ipn::Prefs&)>& edit) {
  ipn::Prefs prefs = pm_->CurrentPrefs();
  edit(prefs);
  // An edit that changes nothing saves and notifies nothing. Otherwise watchers get the prefs and
  // the state machine runs even if saving failed, and the save error is returned.
  if (prefs == pm_->CurrentPrefs()) return {};
  Logf("EditPrefs: %v", prefs.String());
  auto err = pm_->SetPrefs(prefs, pm_->CurrentProfile().NetworkProfile);
  SendPrefs();
  StateMachine();
  return err;
}

// Builds a watcher's first notification from the mask bits; the login URL goes with the state, and
// only when ValidPopURL accepts it.
ipn::Notify LocalBackend::InitialNotify(ipn::NotifyWatchOpt mask) {
  ipn::Notify n;
  if (mask & ipn::NotifyInitialState) {
    n.State = state_;
    if (!auth_url_.empty() && ValidPopURL(auth_url_)) n.BrowseToURL = auth_url_;
  }
  if (mask & ipn::NotifyInitialPrefs) n.Prefs = std::make_shared<const ipn::Prefs>(pm_->CurrentPrefs());
  if (mask & ipn::NotifyInitialStatus) n.InitialStatus = std::make_shared<const ipnstate::Status>(Status(false));
  return n;
}

asio::awaitable<void> LocalBackend::WatchNotificationsAs(util::Context ctx, ActorID actor, ipn::NotifyWatchOpt mask,
                                                         NotifyBus::Consumer fn) {
  WatchHooks hooks;
  hooks.initial = [this](ipn::NotifyWatchOpt m) { return InitialNotify(m); };
  // The watcher bus may ask for fresh engine status, which arrives later through OnEngineStatus.
  hooks.poll_engine = [this] {
    if (engine_) engine_->RequestStatus();
  };
  co_await bus_.WatchNotificationsAs(std::move(ctx), std::move(actor), mask, std::move(hooks), std::move(fn));
}

asio::awaitable<void> LocalBackend::WatchNotifications(
    util::Context ctx, ipn::NotifyWatchOpt mask, std::function<asio::awaitable<bool>(const ipn::Notify&)> fn) {
  co_await WatchNotificationsAs(std::move(ctx), kSelfActor, mask, std::move(fn));
}

util::Error LocalBackend::SetServeConfig(const std::string& json, const std::string& if_match) {
  // A non-empty If-Match must equal the ETag of the last config set, or nothing is written; a
  // client holding a stale hash gets precondition failed.
  if (!if_match.empty() && if_match != serve_etag_) return localapi::ErrPreconditionFailed();
  const auto& id = pm_->CurrentProfile().ID;
  // With no profile ID the config is kept in memory only; with one, a failed write leaves the
  // in-memory config and ETag unchanged.
  if (!id.empty()) {
    if (auto err = pm_->WriteState("_serve/" + id, ipn::TextBytes(json))) return err;
  }
  serve_config_ = json;
  serve_etag_ = HexSHA256(json);
  return {};
}

// ---- shutdown ----

asio::awaitable<void> LocalBackend::Shutdown() {
  // Only the first call shuts down; later calls return at once.
  if (shutting_down_) co_return;
  shutting_down_ = true;
  expiry_timer_.reset();
  closePeerAPIListenersLocked();
  services_ctx_.Cancel();
  if (bus_client_) bus_client_->Close();
  // cc_ is emptied before the awaits, so callbacks that check cc_ stop forwarding to the old
  // client.
  auto cc = std::move(cc_);
  if (cc) {
    // An ephemeral node logs out first and is given five seconds to do so; a failure is logged and
    // shutdown goes on.
    if (login_flags_ & kLoginEphemeral) {
      util::Context ctx = util::Context::Background(opts_.Executor).WithTimeout(5s);
      auto err = co_await cc->Logout(ctx);
      if (err)
        Logf("failed to log out ephemeral node on shutdown after %v: %v", 5s, err);
      else
        Logf("logged out ephemeral node on shutdown");
    }
    co_await cc->Shutdown();
  }
  // The engine is closed last, after the control client has shut down.
  if (engine_) engine_->Close();
}

}  // namespace ipnlocal
