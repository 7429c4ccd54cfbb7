/*
 * Runs the control server, or passes the command line to the relay or admin subcommand. Run opens
 * the state directory, machine key and registry. It listens on the given or remembered address,
 * sets up STUN and the relay map, and builds a front door whose handlers share one registry, one
 * C2N broker and one log store. A second front door on a loopback port serves the operator's admin
 * requests, with a token written to the state directory. Everything runs on one io_context until
 * ServeUntilStopped returns, and then the admin file is removed.
 */
#include "cmd/brimfolio-control/app.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/signal_set.hpp>

#include "cmd/brimfolio-control/admin.h"
#include "cmd/brimfolio-control/config.h"
#include "cmd/brimfolio-control/handler.h"
#include "cmd/brimfolio-control/lastaddress.h"
#include "cmd/brimfolio-control/logcollect.h"
#include "cmd/brimfolio-control/registry.h"
#include "cmd/brimfolio-control/relay/admission.h"
#include "cmd/brimfolio-control/relay/relay.h"
#include "cmd/brimfolio-control/status.h"
#include "cmd/brimfolio-control/relaymode.h"
#include "cmd/brimfolio-control/startup.h"
#include "util/atomicfile/atomicfile.h"
#include "util/dirlock.h"
#include "util/private_path.h"
#include "util/format.h"
#include "net/netmon/monitor.h"
#include "net/tlsdial/server.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "util/netip/netip.h"
#include "util/json.h"
#include "util/version.h"

namespace controlserver {

namespace {

constexpr char kMachineKeyFile[] = "machine.key";
constexpr char kDefaultListen[] = "127.0.0.1:0";

std::string ReadyLine(const std::string& addr, const std::string& stun_addr, const key::MachinePublic& pub, bool tls) {
  util::json::Writer w;
  w.BeginObject()
      .Key("event")
      .String("ready")
      .Key("control_url")
      .String((tls ? "https://" : "http://") + addr)
      .Key("listen")
      .String(addr)
      .Key("stun_listen")
      .String(stun_addr)
      .Key("machine_key")
      .String(pub.String())
      .Key("version")
      .String(util::kVersion)
      .Key("commit")
      .String(util::kCommit)
      .EndObject();
  return w.Take() + "\n";
}

// Copies the part of the configuration that the registry holds. Only these fields reach the
// registry on a SIGHUP reload, so a reload leaves everything else, such as the listen address or
// connection caps, as it is. With no packet_filter configured, every node gets the allow-all
// filter.
Settings SettingsOf(const Config& config) {
  Settings s;
  s.DNSSuffix = config.DNSSuffix;
  s.DNSResolvers = config.DNSResolvers;
  s.DNSRoutes = config.DNSRoutes;
  s.AuthKeys = config.AuthKeys;
  s.PacketFilter = config.PacketFilter.value_or(AllowAllFilter());
  s.WireGuardPeers = config.WireGuardPeers;
  s.CacheNetworkMaps = config.CacheNetworkMaps;
  return s;
}

#ifdef SIGHUP
// Reads the command line's configuration again and hands the registry what
// may change while it runs; logs what changed, or why nothing did.
void Reload(const std::vector<std::string>& args, Registry& registry, const util::Logf& logf) {
  // Parses the original arguments again, so the same --config file is read afresh; a bad file or
  // flag leaves the running settings untouched.
  auto cl = ParseCommandLine(args);
  if (!cl) {
    logf("SIGHUP: keeping the running configuration: %v", cl.error());
    return;
  }
  // The registry may refuse the new settings as a whole; on success it returns one line per
  // change, or an empty list.
  auto changes = registry.Reconfigure(SettingsOf(cl->config));
  if (!changes) {
    logf("SIGHUP: refused the new configuration, keeping the running one: %v", changes.error());
    return;
  }
  if (changes->empty()) logf("SIGHUP: configuration read again; nothing changed");
  for (const auto& change : *changes) logf("SIGHUP: %s", change);
}
#endif


}  // namespace

lantcfg::ZEZEMap OwnRelayMap(const std::string& addr, const std::string& cert_name, int stun_port) {
  // Splits "host:port"; when that fails, the whole address becomes the host name and the relay
  // port is 0.
  auto hp = util::SplitHostPort(addr);
  lantcfg::ZEZENode node;
  node.Name = "900a";
  node.RegionID = kOwnRelayRegion;
  node.HostName = hp ? hp->host : addr;
  if (auto ip = util::netip::Addr::Parse(node.HostName)) {
    (ip->Is4() ? node.IPv4 : node.IPv6) = node.HostName;
    (ip->Is4() ? node.IPv6 : node.IPv4) = "none";
  }
  node.ZEZEPort = hp ? util::ParsePort(hp->port).value_or(0) : 0;
  node.CertName = cert_name;
  // Any negative STUN port is stored as -1, meaning no STUN server.
  node.STUNPort = stun_port < 0 ? -1 : stun_port;
  lantcfg::ZEZERegion region;
  region.RegionID = kOwnRelayRegion;
  region.RegionCode = "brimfolio";
  region.RegionName = "brimfolio-control";
  region.Nodes = {node};
  lantcfg::ZEZEMap m;
  m.Regions[kOwnRelayRegion] = region;
  m.OmitDefaultRegions = true;
  return m;
}

lantcfg::ZEZEMap RelayMapOf(const Config& config, lantcfg::ZEZEMap own) {
  lantcfg::ZEZEMap m;
  // Without own_relay the map starts empty, which config validation allows only when relay_regions
  // is set. Configured regions are added by ID, and that ID can never be kOwnRelayRegion because
  // the config rejects it.
  if (config.OwnRelay) m = std::move(own);
  m.OmitDefaultRegions = true;
  for (const auto& region : config.RelayRegions) m.Regions[region.RegionID] = region;
  return m;
}

int Run(const std::vector<std::string>& args, Extensions extensions) {
  // Subcommands are recognised only as the first argument, and they get the remaining arguments.
  if (!args.empty() && args[0] == "relay") return RunRelay({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "admin") return RunAdmin({args.begin() + 1, args.end()});
  auto cl = ParseCommandLine(args);
  if (!cl) {
    // A bad command line prints the reason and the usage, and exits with status 2.
    WriteStderr("brimfolio-control: " + cl.error().Message() + "\n" + kUsage);
    return 2;
  }
  if (cl->help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cl->version) {
    std::fputs((util::VersionLine("brimfolio-control") + "\n").c_str(), stdout);
    return 0;
  }
  Config& config = cl->config;
  util::Logf logf = StderrLog();
  auto fail = [](const util::Error& err) { return ExitWith("brimfolio-control", err); };

  auto relay_tls = LoadOperatorTLS(config.TLSCertFile, config.TLSKeyFile);
  // A failure to load the TLS files exits with status 2, like a bad command line.
  if (!relay_tls) return ExitWith("brimfolio-control", relay_tls.error(), 2);
  // Without a certificate of the operator's, the control channel stays on
  // plain HTTP (it is encrypted end to end by itself) and the relay speaks
  // TLS with a certificate of our own on the same port.
  const bool own_cert = relay_tls->own_cert;

  auto state = OpenState(config.StateDir);
  if (!state) return fail(state.error());
  // A reference into state, which lives until Run returns.
  const key::NodePrivate& relay_key = state->relayKey;
  auto machine_key = LoadOrCreateMachineKey(config.StateDir + "/" + kMachineKeyFile);
  if (!machine_key) return fail(machine_key.error());

  // One io_context with a concurrency hint of one; the executors, coroutines and signal wait below
  // all use it.
  asio::io_context io(1);
  RegistryOptions ropts;
  // Fills the Settings base of the options by slicing assignment; the remaining fields are set one
  // by one.
  static_cast<Settings&>(ropts) = SettingsOf(config);
  ropts.StateDir = config.StateDir;
  ropts.Logf = logf.WithPrefix("registry: ");
  auto registry = Registry::Open(io.get_executor(), std::move(ropts));
  if (!registry) return fail(registry.error());

  asio::any_io_executor ex = io.get_executor();
  std::string listen_addr = config.Listen;
  if (listen_addr.empty()) {  // where the nodes found this server last time
    auto last = LastListenAddress(config.StateDir);
    if (!last) return fail(last.error());
    listen_addr = last->value_or(kDefaultListen);
  }
  auto listener = ListenNow(io, listen_addr);
  if (!listener) {
    util::Error why = listener.error();
    // The hint about --listen is added only when the failing address was the remembered one, not
    // the default or one given on the command line.
    if (config.Listen.empty() && listen_addr != kDefaultListen) {
      why = util::Errorf("listening on %s, the address of the last run: %v (give --listen to choose another)",
                         listen_addr, why);
    }
    return fail(why);
  }

  // The bound address, which carries the real port when port 0 was asked for; nodes and the relay
  // map are given this address.
  const std::string addr = (*listener)->Addr();
  // Failing to remember the address is only logged; this run still serves.
  if (util::Error err = RememberListenAddress(config.StateDir, addr)) {
    logf("keeping the listen address for the next start: %v", err);
  }
  // Takes the bound address, so it can only run after listening.
  if (util::Error err = FinishRelayTLS(*relay_tls, config.StateDir, addr, relay_key.Public(), logf)) return fail(err);
  auto stun_server = ListenSTUN(ex, config.STUNListen, addr, logf);
  if (!stun_server) return fail(stun_server.error());
  // Set to -1 when the STUN server is off.
  const int stun_port = *stun_server ? (*stun_server)->LocalAddr().port() : -1;
  // An extension's relay map replaces the configured one entirely; if the extension returns
  // nothing, no map is set here at all.
  if (extensions.relay_map) {
    if (auto m = extensions.relay_map(addr)) (*registry)->SetZEZEMap(std::move(*m));
  } else {
    (*registry)->SetZEZEMap(RelayMapOf(config, OwnRelayMap(addr, relay_tls->cert_name, stun_port)));
  }
  // One cancellable context, shared by the relay upgrade handler, the admin door, the sweeper and
  // the serve loop.
  util::Context ctx = util::Context::Background(io.get_executor()).WithCancel();

  // The built-in relay serves only nodes registered here.
  relay::Options relay_opts;
  relay_opts.PrivateKey = relay_key;
  relay_opts.Logf = logf;
  // Holds the registry weakly so the closure does not keep it alive; once the registry is gone,
  // every key is refused. The same check admits clients to the built-in relay and is given to the
  // admit handler.
  const auto registered = [reg = std::weak_ptr<Registry>(*registry)](const key::NodePublic& k) {
    auto r = reg.lock();
    return r && r->KnowsNodeKey(k);
  };
  relay_opts.AllowClient = registered;
  auto relay_server = std::make_shared<relay::Server>(std::move(relay_opts));
  // An extension's upgrade handler takes the place of the built-in relay's.
  UpgradeHandler upgrade = extensions.upgrade ? extensions.upgrade : relay::MakeUpgradeHandler(relay_server, ctx, config.BootstrapDNS);
  if (!config.RelaySecret.empty()) {  // relays elsewhere ask here whom to admit
    // Installed only when relay_secret is configured, and the config requires that secret to reach
    // relay::kMinSecretLength.
    upgrade = relay::NewAdmitHandler(config.RelaySecret, registered, upgrade);
  }

  Options opts;
  opts.MachineKey = *machine_key;
  opts.Logf = logf;
  opts.TLS = relay_tls->tls;
  opts.MaxConnections = config.MaxConnections;
  opts.MaxConnectionsPerAddress = config.MaxConnectionsPerAddress;
  opts.RequestReadTimeout = config.RequestReadTimeout;
  opts.PlainToo = own_cert;
  // The broker is given to both the noise handler and the admin handler. Requests asked from the
  // admin port are then completed by answers that arrive on the nodes' control channels.
  auto c2n = std::make_shared<C2NBroker>(ex);
  HandlerOptions hopts;
  hopts.Logf = logf;
  hopts.C2N = c2n;
  // Caps how many full maps are built at once at MaxFullMaps.
  hopts.FullMaps = std::make_shared<FullMapGate>(ex, config.MaxFullMaps);
  opts.NoiseHandler = NewNoiseHandler(*registry, hopts);
  opts.OtherUpgrade = NewStatusHandler(*registry, upgrade);
  // Nodes' logs, kept under the state directory.
  auto logs = std::make_shared<Logs>(ex, LogStore(config.StateDir));
  // Plain requests go to the log collector, which writes into the same Logs that the admin handler
  // reads.
  opts.Plain = NewLogCollector(*registry, logs);
  auto door = std::make_shared<FrontDoor>(std::move(opts));

  // The operator's commands come on a loopback port of their own.
  auto admin_listener = ListenNow(io, "127.0.0.1:0");
  if (!admin_listener) return fail(util::Errorf("admin listener: %v", admin_listener.error()));
  const std::string admin_token = NewAdminToken();
  // Without the admin file the admin command cannot find this server, so a failure to write it
  // stops start-up.
  if (util::Error err = WriteAdminFile(config.StateDir, (*admin_listener)->Addr(), admin_token)) return fail(err);
  Options admin_opts;
  admin_opts.Logf = logf;
  admin_opts.OtherUpgrade = NewAdminHandler(*registry, c2n, logs, admin_token);
  auto admin_door = std::make_shared<FrontDoor>(std::move(admin_opts));
  // Served in the background on the same io_context and context as the main door.
  asio::co_spawn(io, admin_door->Serve(ctx, **admin_listener), asio::detached);

#ifdef SIGHUP
  // SIGHUP reads the configuration again; nodes stay connected.
  asio::signal_set hangups(io, SIGHUP);
  // Re-arms itself after each signal, and an error code, as when the wait is cancelled, ends the
  // chain. It captures locals by reference, and they stay valid because the io_context runs inside
  // Run.
  std::function<void()> await_hangup = [&] {
    hangups.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      Reload(args, **registry, logf);
      await_hangup();
    });
  };
  await_hangup();
#endif

  asio::co_spawn(io, (*registry)->RunSweeper(ctx), asio::detached);
  logf("%s serving on %s with %d pre-authorisation keys", util::VersionLine("brimfolio-control"), addr,
       config.AuthKeys.size());
  const std::string ready =
      ReadyLine(addr, *stun_server ? (*stun_server)->LocalAddr().String() : "", machine_key->Public(), !own_cert);
  // Blocks, running io, until serving stops, and is given the ready line to announce.
  util::Error serve_err = ServeUntilStopped(io, ctx, door, *listener, stun_server->get(), ready, logf);
  std::error_code gone;
  // Uses the error_code overload, so a missing file or a failure to remove it neither throws nor
  // changes the exit status.
  std::filesystem::remove(std::filesystem::path(config.StateDir) / kAdminFile, gone);
  // A server that stopped serving without being asked to has failed.
  if (serve_err) return fail(util::Errorf("serving stopped: %v", serve_err));
  return 0;
}

}  // namespace controlserver
