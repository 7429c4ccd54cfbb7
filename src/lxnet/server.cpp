/*
 * Runs the embedded node and provides the Node operations of node.h. Start runs DoStart once, on
 * first use, and builds the parts in dependency order: log sinks, locked state directory, event
 * bus, health tracker, log uploader, link monitor, dialers, engine, netstack with the listener
 * table, local backend, and the local API on an in-memory listener. A failed start records its
 * error and tears down what was built. Up and NextState follow the backend through its
 * notification bus. Close runs CloseStarted, which closes listeners and the stack at once, then
 * finishes shutting down on the executor, where Shutdown can wait for it.
 */
#include "lxnet/server.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client/local/local.h"
#include "control/controlknobs/knobs.h"
#include "ipn/ipnlocal/local.h"
#include "ipn/localapi/localapi.h"
#include "ipn/store/mem/mem.h"
#include "ipn/store/store.h"
#include "logpolicy/config.h"
#include "loglant/filch/filch.h"
#include "loglant/logger.h"
#include "loglant/metrics.h"
#include "lxnet/dial.h"
#include "lxnet/dnsservice.h"
#include "lxnet/listeners.h"
#include "net/dnscache/dialer.h"
#include "net/dnsfallback/dnsfallback.h"
#include "net/lxhttpproxy/lxhttpproxy.h"
#include "net/lxdial/dialer.h"
#include "net/memnet/listener.h"
#include "net/netmon/monitor.h"
#include "net/netns/netns.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/userspace.h"
#include "util/envknob.h"
#include "util/eventbus/bus.h"
#include "util/format.h"
#include "util/hostenv.h"
#include "util/hostnet.h"
#include "util/private_path.h"
#include "util/version.h"
#include "util/fspath.h"

namespace lxnet {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the dialer needs to know of a change of the host's network.
lxdial::LinkChange DialerLinkChange(const netmon::ChangeDelta& d) {
  lxdial::LinkChange c;
  c.initial = d.IsInitialState;
  c.default_interface_changed = d.DefaultInterfaceChanged;
  c.proxy_changed = d.HasPACOrProxyConfigChanged;
  c.has_default_route = !d.DefaultRouteInterface.empty();
  // Every address of every interface goes into one flat list; interface names are dropped.
  for (const auto& [name, prefixes] : d.New->InterfaceIPs) {
    for (const auto& p : prefixes) c.addresses.push_back(p.addr());
  }
  return c;
}

// Marks an OAuth client secret of the operator where an auth key is expected.
constexpr std::string_view kClientSecretPrefix = "lxkey-client-";

// The running executable's base name, lower-cased, without ".exe".
std::string ProgramName() {
  // An empty name falls back to "brimfolio-net". Lower-casing comes before the suffix check, so
  // "Node.EXE" becomes "node.exe" and then "node".
  std::string name = util::PathString(util::FsPath(util::ExecutablePath()).filename());
  if (name.empty()) name = "brimfolio-net";
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

// The control server and the relays are dialled by name through the caching
// resolver, which keeps its last good answer when the host's DNS fails later,
// and asks the relays of the last relay map when the host's DNS has no answer
// or gave addresses that never connected.
std::shared_ptr<dnscache::Dialer> NewHostDialer(asio::any_io_executor executor, util::Logf logf) {
  dnscache::Resolver::Options o;
  o.UseLastGood = true;
  o.LookupIPFallback = dnsfallback::MakeLookupFunc(logf);
  o.Logf = logf;
  // The network argument is ignored: every dial made through this function is TCP, bound by the
  // netns dial control.
  dnscache::DialFunc tcp = [bind = netns::DialControl(logf)](
                               util::Context ctx, std::string,
                               std::string address) -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
    co_return co_await util::DialTCP(std::move(ctx), address, {}, bind);
  };
  return dnscache::Dialer::Create(std::move(tcp), dnscache::Resolver::Create(std::move(executor), std::move(o)));
}

std::string EnvOr(const char* name) {
  // An unset variable and an empty one both give "", and every caller treats "" as absent.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// NeedsLogin counts as not started, so AuthLoop keeps printing the login URL in that state.
bool IsNoState(ipn::State s) { return s == ipn::State::NoState || s == ipn::State::NeedsLogin; }

// How long the log uploader gets for its last upload when the node closes.
constexpr auto kLogShutdownTimeout = 5s;

}  // namespace

// The node's log lines reach the uploader through here: from any thread,
// from start-up (before the uploader exists) until the buffer is closed.
class LogSink {
 public:
  void Set(std::shared_ptr<loglant::Logger> logger) {
    std::lock_guard lock(mu_);
    logger_ = std::move(logger);
  }
  // Copies the logger pointer under the lock and writes outside it, so a slow write never blocks
  // Set. A line written before Set, or after Set(nullptr), is dropped here.
  void Write(std::string_view line) {
    std::shared_ptr<loglant::Logger> logger;
    {
      std::lock_guard lock(mu_);
      logger = logger_;
    }
    if (logger) logger->Write(line);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<loglant::Logger> logger_;
};

Server::Server(boost::asio::any_io_executor executor, Config config)
    : executor_(executor), config_(std::move(config)), shut_down_(std::make_shared<util::Event>(executor)) {}

Server::~Server() = default;

template <class... A>
void Server::UserLog(std::string_view fmt, const A&... args) const {
  userlog_(fmt, args...);
}

// Only the first call runs DoStart. Every later call, from Listen, Dial or LocalClient, returns
// the same error, which carries the "lxnet: " prefix.
util::Error Server::Start() {
  if (!started_) {
    started_ = true;
    if (auto err = DoStart()) {
      start_error_ = util::Errorf("lxnet: %w", err);
      CloseStarted();
    }
  }
  return start_error_;
}

util::Error Server::DoStart() {
  // Made first, so CloseStarted can cancel it after a failure at any later step.
  shutdown_ctx_ = util::Context::Background(executor_).WithCancel();
  // The library's log: to the uploader, then to Logf when there is one.
  log_sink_ = std::make_shared<LogSink>();
  // Each library line reaches the upload buffer first and Config.Logf second.
  logf_ = util::Logf([sink = log_sink_, lib = config_.Logf](std::string_view line) {
    sink->Write(line);
    lib.Line(line);
  });
  // The node's own messages: to the uploader, then to UserLogf, or without
  // one to standard error.
  userlog_ = util::Logf([sink = log_sink_, user = config_.UserLogf](std::string_view line) {
    sink->Write(line);
    if (user.enabled()) {
      user.Line(line);
    } else {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    }
  });
  // Why the node cannot reach its servers, as it changes: told to the user,
  // and kept for Up's error.
  reach_ = std::make_shared<Reachability>();
  // Reachability returns nullopt when the reason did not change, and nothing is logged then.
  auto note = [log = userlog_](std::optional<std::string> line) {
    if (line) log.Line(*line);
  };

  const std::string program = ProgramName();
  hostname_ = config_.Hostname.empty() ? program : config_.Hostname;

  // A persistent node must keep its state across restarts, which an in-memory store cannot.
  if (config_.Store && dynamic_cast<mem::Store*>(config_.Store.get()) && !config_.Ephemeral)
    return util::Error::New("in-memory store is only supported for Ephemeral nodes");

  // By default, e.g. <user config dir>/lxnet-node for an executable named "node".
  root_path_ = config_.Dir.empty() ? util::PathString(util::FsPath(util::UserConfigDir()) / util::FsPath("lxnet-" + program)) : config_.Dir;
  std::error_code ec;
  fs::create_directories(util::FsPath(root_path_), ec);
  if (ec) return util::Errorf("mkdir %s: %s", root_path_, ec.message());
  if (!fs::is_directory(util::FsPath(root_path_), ec)) return util::Errorf("%v is not a directory", root_path_);
  // The lock is moved into the shutdown coroutine and released only at its end, so a second
  // process with the same directory fails here until then.
  auto lock = util::DirLock::Acquire(root_path_);
  if (!lock) return lock.error();
  dir_lock_ = std::move(*lock);
  // Failing to restrict permissions is logged and start-up goes on.
  if (auto err = util::RestrictToOwner(root_path_)) logf_("lxnet: %v", err);

  bus_ = eventbus::Bus::NewWithOptions(executor_);

  // Each part registered in sys_ becomes reachable to the engine and backend, which are given sys_
  // below.
  sys_->Set(bus_.get());
  health::Tracker::Options hopts;
  hopts.Logf = logf_;
  health_ = health::Tracker::New(bus_, hopts);
  sys_->Set(&health_);
  knobs_ = std::make_shared<controlknobs::Knobs>();
  sys_->Set(knobs_.get());

  auto log_config =
      logpolicy::LoadOrCreate(util::PathString(util::FsPath(root_path_) / "lanternixd.log.conf"), logpolicy::kNodeCollection);
  if (!log_config) return log_config.error();
  log_id_ = log_config->PublicID;
  // The logger starts before the link monitor exists; its LinkState reports the network up until
  // the monitor is assigned below.
  if (auto err = StartLogger(*log_config)) return err;

  auto mon = netmon::Monitor::New(bus_, logf_.WithPrefix("monitor: "));
  if (!mon) return util::Errorf("netmon.New: %w", mon.error());
  netmon_ = std::move(*mon);
  *link_source_ = netmon_;
  sys_->Set(netmon_.get());
  dialer_ = lxdial::Dialer::Create(executor_, logf_);
  sys_->Set(dialer_.get());
  // The monitor's callbacks run on tasks of their own; what they reach may
  // be gone by then.
  unregister_link_watch_ = netmon_->RegisterChangeCallback(
      [dialer = std::weak_ptr(dialer_), logger = std::weak_ptr(logger_)](const netmon::ChangeDelta& d) {
        // A new network may have another proxy (or an automatic one).
        if (d.RebindLikelyRequired || d.HasPACOrProxyConfigChanged) lxhttpproxy::InvalidateCache();
        if (auto l = logger.lock()) l->OnLinkChange();
        if (auto dl = dialer.lock()) dl->OnLinkChange(DialerLinkChange(d));
      });

  host_dialer_ = NewHostDialer(executor_, logf_);
  lxhttpproxy::SetLogf(logf_);  // the system proxy discovery's own lines

  wgengine::Config engine_config;
  engine_config.Executor = executor_;
  engine_config.Logf = logf_;
  engine_config.ListenPort = config_.Port;
  engine_config.NetMon = netmon_.get();
  engine_config.HealthTracker = health_;
  engine_config.EventBus = bus_;
  // Knobs are read on each call, so a later change from the control server takes effect without
  // rebuilding the engine.
  engine_config.RandomizeClientPort = [knobs = knobs_] { return knobs->RandomizeClientPort.load(); };
  engine_config.DisableUPnP = [knobs = knobs_] { return knobs->DisableUPnP.load(); };
  engine_config.System = sys_.get();
  // Relay changes go through Reachability, which gives a user-log line and keeps the error that Up
  // reports.
  engine_config.HomeZEZEState = [reach = reach_, note](int region, const util::Error& err) {
    note(reach->Relay(region, err));
  };
  // Relays are dialled with the caching host resolver; DNS forwarding goes through the node's user
  // dialer.
  engine_config.ZEZEDial = [dialer = host_dialer_](const util::Context& ctx, const std::string& network,
                                                   const std::string& address) {
    return dialer->DialContext(ctx, network, address);
  };
  engine_config.DNSDial = [dialer = dialer_](util::Context ctx, std::string network, std::string address) {
    return dialer->UserDial(std::move(ctx), std::move(network), std::move(address));
  };
  engine_config.DNSSkipTCPRetry = [knobs = knobs_] { return knobs->DisableDNSForwarderTCPRetries.load(); };
  auto engine = wgengine::UserspaceEngine::New(std::move(engine_config));
  if (!engine) return engine.error();
  engine_ = std::move(*engine);
  sys_->Set(static_cast<wgengine::Engine*>(engine_.get()));

  netstack::Config nc;
  nc.Logf = logf_.WithPrefix("netstack: ");
  auto stack = netstack::Impl::Create(executor_, std::move(nc));
  if (!stack) return util::Errorf("netstack.Create: %w", stack.error());
  stack_ = *stack;
  engine_->AttachStack(stack_);
  stack_->SetDNS(DNSServiceFor(engine_->DNSManager()));
  sys_->Set(stack_.get());
  // Addresses are asked for at flow time and are empty until the backend has a network map. The
  // table is installed before the stack starts, at the Start call below.
  listeners_ = ListenerTable::Create(executor_, [this] { return LanternixIPs(); });
  listeners_->InstallIn(*stack_);

  // These lambdas capture this and run before the backend exists, so each checks lb_ first.
  InstallMeshHooks(
      *dialer_, stack_,
      // The service address is the node's own: dials to it reach its own services.
      [this](util::netip::Addr a) { return netstack::IsServiceIP(a) || (lb_ && lb_->Peers()->ForIP(a) != nullptr); },
      [this] { return LanternixIPs(); },
      [this](util::netip::AddrPort src, util::netip::AddrPort dst) {
        return lb_ ? lb_->TCPHandlerForDst(src, dst) : netstack::TCPHandler();
      });
  dialer_->SetMeshNameLookup([this](std::string_view name, std::string_view network) {
    return lb_ ? lb_->Peers()->LookupName(name, network) : std::nullopt;
  });

  if (!config_.Store) {
    // Without a configured store, state lives in the state directory next to the log config and
    // the log buffer.
    const std::string path = util::PathString(util::FsPath(root_path_) / "lanternixd.state");
    UserLog("lxnet running state path %s", path);
    auto st = store::New(logf_, path);
    if (!st) return st.error();
    store_ = *st;
  } else {
    store_ = config_.Store;
  }
  sys_->Set(store_.get());

  ipnlocal::Options bo;
  bo.Executor = executor_;
  bo.Logf = logf_;
  bo.LogID = log_id_;
  bo.System = sys_.get();
  bo.LoginFlags = ipnlocal::kLoginStartupKeyNeutral | (config_.Ephemeral ? ipnlocal::kLoginEphemeral : 0u);
  bo.ControlDial = [dialer = host_dialer_](const util::Context& ctx, const std::string& addr) {
    return dialer->DialContext(ctx, "tcp", addr);
  };
  bo.VarRoot = root_path_;
  bo.InsecureTLSForTests = config_.InsecureTLSForTests;
  // Weak, so the backend does not keep the logger alive past shutdown.
  bo.LogFlusher = [weak = std::weak_ptr<loglant::Logger>(logger_)] {
    if (auto logger = weak.lock()) logger->Flush();
  };
  auto lb = ipnlocal::LocalBackend::New(std::move(bo));
  if (!lb) return util::Errorf("NewLocalBackend: %v", lb.error());
  lb_ = std::move(*lb);
  UserLog("lxnet starting with hostname %q, varRoot %q", hostname_, root_path_);
  lb_->SetNetmapObserver([stack = stack_](const netmap::NetworkMap& nm) { stack->UpdateNetstackIPs(nm); });
  // Peers that use this node for names ask its resolver over the peer API.
  lb_->SetDNSQuery(DNSServiceFor(engine_->DNSManager()).Query);
  lb_->SetControlStatusObserver([reach = reach_, note](const util::Error& err) { note(reach->Control(err)); });
  // The backend's own services (peer API, the service address's page) come
  // before the mesh listeners.
  netstack::Backend nb;
  // Weak as well: a flow arriving during or after shutdown gets an empty handler instead of a dead
  // backend.
  nb.TCPHandlerForDst = [weak = std::weak_ptr(lb_)](util::netip::AddrPort src, util::netip::AddrPort dst) {
    auto lb = weak.lock();
    return lb ? lb->TCPHandlerForDst(src, dst) : netstack::TCPHandler();
  };
  nb.PeerAPIPort = [weak = std::weak_ptr(lb_)](util::netip::Addr own) -> uint16_t {
    auto lb = weak.lock();
    return lb ? lb->PeerAPIPort(own) : 0;
  };
  engine_->SetPeerAPIPortFunc(nb.PeerAPIPort);
  if (auto err = stack_->Start(std::move(nb))) return util::Errorf("failed to start netstack: %w", err);

  ipn::Prefs prefs = ipn::NewPrefs();
  prefs.Hostname = hostname_;
  prefs.WantRunning = true;
  prefs.ControlURL = config_.ControlURL.empty() ? EnvOr("LX_CONTROL_URL") : config_.ControlURL;
  prefs.RunWebClient = config_.RunWebClient;
  prefs.AdvertiseTags = config_.AdvertiseTags;

  // The first non-empty of: Config.AuthKey, LX_AUTHKEY, LX_AUTH_KEY, Config.ClientSecret,
  // LX_CLIENT_SECRET.
  std::string auth_key = config_.AuthKey;
  if (auth_key.empty()) auth_key = EnvOr("LX_AUTHKEY");
  if (auth_key.empty()) auth_key = EnvOr("LX_AUTH_KEY");
  if (auth_key.empty()) auth_key = config_.ClientSecret;
  if (auth_key.empty()) auth_key = EnvOr("LX_CLIENT_SECRET");
  // A key with the client-secret prefix is accepted only together with tags to advertise.
  if (auth_key.starts_with(kClientSecretPrefix) && config_.AdvertiseTags.empty())
    return util::Errorf("error resolving auth key: %w",
                        util::Error::New("oauth authkeys require --advertise-tags"));

  ipnlocal::StartOptions so;
  so.UpdatePrefs = prefs;
  so.AuthKey = auth_key;
  if (auto err = lb_->Start(std::move(so))) return util::Errorf("starting backend: %w", err);

  const ipn::State st = lb_->State();
  // An interactive login starts only when the backend needs one or LXNET_FORCE_LOGIN is set. A
  // node with stored state otherwise ignores the key, and the log says so.
  if (st == ipn::State::NeedsLogin || util::EnvBool("LXNET_FORCE_LOGIN")) {
    UserLog("LocalBackend state is %v; running StartLoginInteractive...", ipn::ToString(st));
    if (auto err = lb_->StartLoginInteractiveAs(ipnlocal::kSelfActor))
      return util::Errorf("StartLoginInteractive: %w", err);
  } else if (!auth_key.empty()) {
    UserLog("Authkey is set; but state is %v. Ignoring authkey. Re-run with LXNET_FORCE_LOGIN=1 to force use of "
            "authkey.",
            ipn::ToString(st));
  }

  localapi::Options lo;
  lo.Backend = lb_.get();
  lo.PermitRead = true;
  lo.PermitWrite = true;
  lo.Version = util::kVersion;
  lo.Logf = logf_;
  local_handler_ = std::make_shared<localapi::Handler>(std::move(lo));
  // The local API is served over an in-memory listener; each client request dials it afresh, so no
  // socket is opened on the host.
  local_listener_ = std::make_shared<memnet::Listener>(executor_, std::string(localapi::kLocalHost) + ":80");
  local_client_ = std::make_shared<local::Client>(
      [listener = local_listener_](util::Context ctx) -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
        co_return co_await listener->Dial(std::move(ctx), "tcp", listener->Addr());
      });

  // Both coroutines run under the shutdown context, so CloseStarted's cancel ends them.
  asio::co_spawn(executor_, AuthLoop(*shutdown_ctx_, lb_.get(), local_client_, userlog_), asio::detached);
  asio::co_spawn(executor_, ServeLocalAPI(*shutdown_ctx_, local_handler_, local_listener_, userlog_), asio::detached);
  return {};
}

std::string Server::LogTarget() const {
  // Uploads go to LX_LOG_TARGET, else to the configured control URL, else to LX_CONTROL_URL, else
  // to the default control URL.
  if (std::string target = util::EnvString("LX_LOG_TARGET"); !target.empty()) return target;
  if (!config_.ControlURL.empty()) return config_.ControlURL;
  if (std::string url = EnvOr("LX_CONTROL_URL"); !url.empty()) return url;
  return ipnlocal::kDefaultControlURL;
}

util::Error Server::StartLogger(const logpolicy::Config& identity) {
  // A file-backed buffer: lines not yet uploaded at shutdown stay there for the next start.
  auto buffer = filch::Filch::New(util::PathString(util::FsPath(root_path_) / "lanternixd"));
  if (!buffer) return util::Errorf("error creating filch: %w", buffer.error());
  log_buffer_ = std::move(*buffer);
  loglant::Config lc;
  lc.Executor = executor_;
  lc.BaseURL = LogTarget();
  lc.Collection = identity.Collection;
  lc.PrivateID = identity.PrivateID;
  lc.Buffer = log_buffer_;
  lc.CompressLogs = true;
  // The uploader's own complaints are not uploaded.
  lc.LocalLogf = config_.Logf;
  // The logger starts before the link monitor: until that exists, the
  // network counts as up.
  lc.LinkState = [monitor = link_source_] {
    if (auto m = monitor->lock()) return *m->InterfaceState();
    netmon::State up;
    up.HaveV4 = true;
    return up;
  };
  // One delta object lives in the lambda, so each call returns only what changed since the
  // previous call.
  lc.MetricsDelta = [delta = std::make_shared<loglant::MetricsDelta>()] { return delta->Next(util::Time::Now()); };
  if (util::EnvBool("LX_NO_LOGS_NO_SUPPORT")) {
    lc.Transport = loglant::DiscardingTransport();
  } else {
    controlclient::HttpClient client;
    client.user_agent.clear();
    client.insecure_tls_for_tests = config_.InsecureTLSForTests;
    lc.Transport = loglant::HTTPTransport(std::move(client));
  }
  logger_ = loglant::Logger::New(std::move(lc));
  log_sink_->Set(logger_);
  return {};
}

// Runs until the backend leaves NoState and NeedsLogin, or until ctx ends. A watcher coroutine
// sets an event on every state notification; each round logs the login URL, if any, then waits for
// that event for at most 5 s.
asio::awaitable<void> Server::AuthLoop(util::Context ctx, ipnlocal::LocalBackend* lb,
                                       std::shared_ptr<local::Client> client, util::Logf userlog) {
  util::Context loop_ctx = ctx.WithCancel();
  auto state_changed = std::make_shared<util::Event>(ctx.executor());
  auto watch = [lb, loop_ctx, state_changed]() -> asio::awaitable<void> {
    ipnlocal::NotifyBus::Consumer fn = [state_changed](const ipn::Notify& n) -> asio::awaitable<bool> {
      if (n.State) state_changed->Set();
      co_return true;
    };
    co_await lb->WatchNotificationsAs(loop_ctx, ipnlocal::kSelfActor, ipn::NotifyInitialState, std::move(fn));
  };
  asio::co_spawn(ctx.executor(), watch, asio::detached);

  while (!loop_ctx.Done()) {
    const ipn::State st = lb->State();
    if (!IsNoState(st)) {
      userlog("AuthLoop: state is %v; done", ipn::ToString(st));
      break;
    }
    auto status = co_await client->StatusWithoutPeers(loop_ctx);
    if (status && !status->AuthURL.empty())
      userlog("To start this lxnet server, restart with LX_AUTHKEY set, or go to: %s", status->AuthURL);
    // The wait is cut at 5 s, so the URL is printed again at least that often while no state
    // arrives; Cancel releases the per-round timeout.
    util::Context wait_ctx = loop_ctx.WithTimeout(5s);
    co_await state_changed->Wait(&wait_ctx);
    wait_ctx.Cancel();
  }
  // Cancelling loop_ctx ends the notification watcher, which runs under it.
  loop_ctx.Cancel();
}

asio::awaitable<void> Server::ServeLocalAPI(util::Context ctx, std::shared_ptr<localapi::Handler> handler,
                                            std::shared_ptr<memnet::Listener> listener, util::Logf userlog) {
  auto err = co_await handler->Serve(ctx, *listener);
  // A closed listener or a cancelled context is the normal end at shutdown and is not logged.
  if (err && !err.Is(util::ErrClosed()) && !ctx.Done()) userlog("localapi serve error: %v", err);
}

std::optional<util::netip::Addr> Server::LookupPeer(std::string_view name) {
  return lb_ ? lb_->Peers()->PeerAddrForName(name) : std::nullopt;
}

util::Result<std::shared_ptr<StatusClient>> Server::LocalClient() {
  if (auto err = Start()) return err;
  return std::shared_ptr<StatusClient>(local_client_);
}

// When Up gave up because ctx ended and a reachability error stands, an error E and a last error L
// become "lxnet.Up: E (last error: L)", still matching E through Wrap.
util::Error Server::UpError(const util::Context& ctx, const util::Error& err) const {
  std::string last = reach_ ? reach_->LastError() : std::string();
  // Given up waiting: what kept the node from coming up is the useful part.
  if (ctx.Done() && !last.empty())
    return util::Error::Wrap(util::Sprintf("lxnet.Up: %v (last error: %s)", err, last), err);
  return util::Errorf("lxnet.Up: %w", err);
}

// Starts the node if needed, then follows the bus from its initial state until Running; a backend
// error message ends the wait. A full status follows, and it must have a mesh address.
asio::awaitable<util::Result<ipnstate::Status>> Server::Up(util::Context ctx) {
  auto lc = LocalClient();
  if (!lc) co_return util::Errorf("lxnet.Up: %w", lc.error());
  auto client = local_client_;

  auto watcher = co_await client->WatchIPNBus(ctx, ipn::NotifyInitialState);
  if (!watcher) co_return util::Errorf("lxnet.Up: %w", watcher.error());
  for (;;) {
    auto n = co_await (*watcher)->Next(ctx);
    if (!n) co_return UpError(ctx, n.error());
    if (n->ErrMessage) co_return util::Errorf("lxnet.Up: backend: %s", *n->ErrMessage);
    if (n->State == ipn::State::Running) break;
  }
  (*watcher)->Close();

  auto status = co_await client->Status(ctx);
  if (!status) co_return util::Errorf("lxnet.Up: %w", status.error());
  if (status->LanternixIPs.empty()) co_return util::Error::New("lxnet.Up: running, but no ip");

  // Only after the first successful Up is the serve config cleared and service advertisement
  // removed. Both are tried and their errors joined. The flag is set first, so a failure is not
  // retried on a later Up.
  if (!first_up_done_) {
    first_up_done_ = true;
    std::vector<util::Error> errs;
    auto serve_err = co_await client->SetServeConfig(ctx, "{}", "");
    if (serve_err) errs.push_back(util::Errorf("clearing serve config: %w", serve_err));
    if (auto err = lb_->EditPrefs([](ipn::Prefs& p) { p.AdvertiseServices.clear(); }))
      errs.push_back(util::Errorf("clearing Service advertisements: %w", err));
    if (!errs.empty()) co_return util::Errorf("lxnet.Up: %w", util::Error::Join(errs));
  }
  co_return std::move(*status);
}

asio::awaitable<util::Result<std::unique_ptr<util::Listener>>> Server::Listen(std::string network,
                                                                               std::string address) {
  if (auto err = Start()) co_return err;
  // Start is passed again as Listen's start step, so it runs after the address check; having run
  // once, it returns the stored result.
  co_return listeners_->Listen(network, address, [this] { return Start(); });
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Server::Dial(util::Context ctx, std::string network,
                                                                        std::string address) {
  DialDeps deps;
  deps.Start = [this] { return Start(); };
  deps.Dialer = dialer_;
  // Before the backend exists the state reads NoState, so Dial waits for it instead of failing.
  deps.Backend.State = [this] { return lb_ ? lb_->State() : ipn::State::NoState; };
  deps.Backend.NextState = [this](util::Context c, ipn::State current) { return NextState(std::move(c), current); };
  co_return co_await lxnet::Dial(std::move(ctx), std::move(network), std::move(address), deps);
}

// Returns the first state different from `current`. If the initial notification already differs,
// that state comes back at once. The consumer returns false to stop the watch. A watch that ends
// without a new state yields ctx's error, or a cancel.
asio::awaitable<util::Result<ipn::State>> Server::NextState(util::Context ctx, ipn::State current) {
  if (!lb_) co_return util::Errorf("lxnet: %w", util::ErrClosed());
  util::Context watch_ctx = ctx.WithCancel();
  std::optional<ipn::State> next;
  ipnlocal::NotifyBus::Consumer fn = [&next, current, watch_ctx](const ipn::Notify& n) -> asio::awaitable<bool> {
    if (n.State && *n.State != current) {
      next = *n.State;
      co_return false;
    }
    co_return true;
  };
  co_await lb_->WatchNotificationsAs(watch_ctx, ipnlocal::kSelfActor, ipn::NotifyInitialState, std::move(fn));
  if (next) co_return *next;
  co_return ctx.Err() ? ctx.Err() : util::ErrCanceled();
}

// Only single-address prefixes count. Within a family the last one wins, and a family with none
// stays the zero address.
std::pair<util::netip::Addr, util::netip::Addr> Server::LanternixIPs() const {
  std::pair<util::netip::Addr, util::netip::Addr> out;
  if (!lb_) return out;
  auto nm = lb_->NetMap();
  if (!nm) return out;
  for (const auto& p : nm->SelfNode.Addresses) {
    if (!p.IsSingleIP()) continue;
    if (p.addr().Is4()) out.first = p.addr();
    else out.second = p.addr();
  }
  return out;
}

// Done synchronously: the link callback goes away, listeners close so pending Accept calls return,
// and the stack stops taking flows before anything is destroyed.
void Server::CloseStarted() {
  if (unregister_link_watch_) unregister_link_watch_();
  if (listeners_) listeners_->CloseAll();
  if (shutdown_ctx_) shutdown_ctx_->Cancel();
  if (stack_) stack_->Close();
  if (local_listener_) local_listener_->Close().IgnoreError();
  // The rest shuts down on the loop and keeps what it uses alive itself, so
  // that the server may be destroyed meanwhile.
  auto shutdown = [lb = lb_, bus = bus_, health = health_, knobs = knobs_, sys = sys_, store = store_,
                   engine = engine_, stack = stack_, dialer = dialer_, netmon = netmon_, logger = logger_,
                   buffer = log_buffer_, sink = log_sink_, ex = executor_,
                   lock = std::shared_ptr<util::DirLock>(std::move(dir_lock_)),
                   done = shut_down_]() mutable -> asio::awaitable<void> {
    // The uploader's last upload runs beside the rest of the shutdown.
    auto logs_done = std::make_shared<util::Event>(ex);
    if (logger) {
      asio::co_spawn(
          ex,
          [logger, logs_done, ex]() -> asio::awaitable<void> {
            util::Context ctx = util::Context::Background(ex).WithTimeout(kLogShutdownTimeout);
            co_await logger->Shutdown(ctx);
            ctx.Cancel();
            logs_done->Set();
          },
          asio::detached);
    } else {
      logs_done->Set();
    }
    // The backend goes first, while the engine, monitor and bus it uses are still open.
    if (lb) co_await lb->Shutdown();
    if (engine) engine->Close();
    if (netmon) netmon->Close();
    if (health) health.Close();
    if (bus) co_await bus->Close();
    // The buffer closes only after the final upload, which has at most kLogShutdownTimeout.
    co_await logs_done->Wait();
    // Lines logged until now wait in the buffer for the next start.
    if (sink) sink->Set(nullptr);
    if (buffer) buffer->Close();
    lock.reset();  // the state directory is free for the next process only now
    done->Set();
  };
  asio::co_spawn(executor_, std::move(shutdown), asio::detached);
}

asio::awaitable<void> Server::Shutdown() {
  Close().IgnoreError();
  // Waits only after a successful start.
  if (started_ && !start_error_) co_await shut_down_->Wait();
}

util::Error Server::Close() {
  // Only the first call shuts down. Close before Start marks the server closed without tearing
  // anything down.
  if (closed_) return util::Errorf("lxnet: %w", util::ErrClosed());
  closed_ = true;
  if (started_ && !start_error_) CloseStarted();
  return {};
}

}  // namespace lxnet
