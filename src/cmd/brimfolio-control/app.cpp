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

#include "cmd/brimfolio-control/config.h"
#include "cmd/brimfolio-control/handler.h"
#include "cmd/brimfolio-control/lastaddress.h"
#include "cmd/brimfolio-control/registry.h"
#include "cmd/brimfolio-control/relay/metacert.h"
#include "cmd/brimfolio-control/relay/relay.h"
#include "cmd/brimfolio-control/relay/selfcert.h"
#include "cmd/brimfolio-control/status.h"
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
#include "util/fspath.h"

namespace controlserver {

namespace {

constexpr char kMachineKeyFile[] = "machine.key";
constexpr char kRelayKeyFile[] = "relay.key";
constexpr int kOwnRelayRegion = 900;
constexpr char kDefaultListen[] = "127.0.0.1:0";

void WriteStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

util::Logf StderrLog() {
  return util::Logf([](std::string_view line) {
    WriteStderr(util::Time::Now().FormatRFC3339Nano() + " " + std::string(line) + "\n");
  });
}

util::Error EnsureStateDir(const std::string& dir) {
  // Missing parents are made as `mkdir -p` would make them; only the state
  // directory itself is private.
  std::filesystem::path leaf = util::FsPath(dir);
  if (!leaf.has_filename()) leaf = leaf.parent_path();  // "dir/"
  if (const auto parent = leaf.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return util::Errorf("creating state directory %q: %s", dir, ec.message());
  }
  auto made = util::MakePrivateDir(dir);
  if (made) return {};
  std::error_code ec;
  if (std::filesystem::exists(util::FsPath(dir), ec) && !std::filesystem::is_directory(util::FsPath(dir), ec)) {
    return util::Errorf("state directory %q is not a directory", dir);
  }
  return util::Errorf("creating state directory %q: %w", dir, made.error());
}

std::string ReadyLine(const std::string& addr, const key::MachinePublic& pub, bool tls) {
  util::json::Writer w;
  w.BeginObject()
      .Key("event")
      .String("ready")
      .Key("control_url")
      .String((tls ? "https://" : "http://") + addr)
      .Key("listen")
      .String(addr)
      .Key("machine_key")
      .String(pub.String())
      .Key("version")
      .String(util::kVersion)
      .Key("commit")
      .String(util::kCommit)
      .EndObject();
  return w.Take() + "\n";
}

asio::awaitable<void> Listen(asio::any_io_executor ex, std::string addr, std::shared_ptr<util::Listener>& out,
                             util::Error& err) {
  auto l = co_await util::ListenTCP(ex, addr);
  if (l) {
    out = std::move(*l);
  } else {
    err = l.error();
  }
}

// The names nodes check the relay's certificate for: the host of the listen
// address, which the relay map names. A listener on every address is named
// in each node's map by the host that node reached the server at, so the
// certificate names what a node may reach this host by: loopback, the host's
// name and the addresses of its interfaces.
std::vector<std::string> RelayCertNames(const std::string& listen_addr) {
  auto hp = util::SplitHostPort(listen_addr);
  const std::string host = hp ? hp->host : listen_addr;
  auto ip = util::netip::Addr::Parse(host);
  if (!ip || !ip->IsUnspecified()) return {host};
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  auto add = [&names](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  boost::system::error_code ec;
  const std::string self = asio::ip::host_name(ec);
  if (!ec && !self.empty() && self.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                                   std::string::npos) {
    add(self);
  }
  for (const auto& itf : netmon::ReadState().Interfaces) {
    for (const auto& prefix : itf.Prefixes) {
      const util::netip::Addr a = prefix.addr();
      if (a.Is6() && a.As16()[0] == 0xfe && (a.As16()[1] & 0xc0) == 0x80) continue;  // link-local: needs a zone
      add(a.String());
    }
  }
  return names;
}

Settings SettingsOf(const Config& config) {
  Settings s;
  s.dns_suffix = config.dns_suffix;
  s.authkeys = config.authkeys;
  s.packet_filter = config.packet_filter.value_or(AllowAllFilter());
  s.wireguard_peers = config.wireguard_peers;
  return s;
}

// Reads the command line's configuration again and hands the registry what
// may change while it runs; logs what changed, or why nothing did.
void Reload(const std::vector<std::string>& args, Registry& registry, const util::Logf& logf) {
  auto cl = ParseCommandLine(args);
  if (!cl) {
    logf("SIGHUP: keeping the running configuration: %v", cl.error());
    return;
  }
  auto changes = registry.Reconfigure(SettingsOf(cl->config));
  if (!changes) {
    logf("SIGHUP: refused the new configuration, keeping the running one: %v", changes.error());
    return;
  }
  if (changes->empty()) logf("SIGHUP: configuration read again; nothing changed");
  for (const auto& change : *changes) logf("SIGHUP: %s", change);
}

// Serves until `ctx` ends or the listener fails for good (`failed`), then
// stops the loop.
asio::awaitable<void> Serve(asio::io_context& io, util::Context ctx, std::shared_ptr<FrontDoor> door,
                            std::shared_ptr<util::Listener> listener, util::Error& failed) {
  failed = co_await door->Serve(ctx, *listener);
  io.stop();
}

}  // namespace

namespace {

// Reads a private key kept as text in `path`, creating it (mode 0600) when the
// file does not exist.
template <class Key>
util::Result<Key> LoadOrCreateKey(const std::string& path, const char* what, Key (*generate)()) {
  std::ifstream in(util::FsPath(path), std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    auto k = Key::Parse(s);
    if (!k || k->IsZero()) return util::Errorf("%s key file %q is not a valid key", what, path);
    return *k;
  }
  if (errno != ENOENT) return util::Errorf("reading %s key file %q: %s", what, path, std::strerror(errno));
  Key k = generate();
  std::string text = k.MarshalText() + "\n";
  if (util::Error err = util::atomicfile::WriteFile(
          path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600)) {
    return util::Errorf("writing %s key file: %v", what, err);
  }
  return k;
}


}  // namespace

lantcfg::ZEZEMap OwnRelayMap(const std::string& addr, const std::string& cert_name) {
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
  node.STUNPort = -1;  // no STUN server here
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

util::Result<key::MachinePrivate> LoadOrCreateMachineKey(const std::string& path) {
  return LoadOrCreateKey<key::MachinePrivate>(path, "machine", key::NewMachine);
}

static util::Result<std::string> ReadTextFile(const std::string& path) {
  std::ifstream in(util::FsPath(path), std::ios::binary);
  if (!in) return util::Errorf("cannot read %q", path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int Run(const std::vector<std::string>& args, Extensions extensions) {
  auto cl = ParseCommandLine(args);
  if (!cl) {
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
  auto fail = [&](const util::Error& err) {
    WriteStderr("brimfolio-control: " + err.Message() + "\n");
    return 1;
  };

  std::shared_ptr<tlsdial::ServerConfig> tls;
  std::string relay_cert_name;
  if (!config.tls_cert_file.empty()) {
    auto cert = ReadTextFile(config.tls_cert_file);
    auto key = ReadTextFile(config.tls_key_file);
    util::Result<std::shared_ptr<tlsdial::ServerConfig>> loaded = util::Error::New("unreadable");
    if (cert && key) loaded = tlsdial::ServerConfig::FromPEM(*cert, *key);
    if (!cert || !key || !loaded) {
      util::Error why = !cert ? cert.error() : !key ? key.error() : loaded.error();
      WriteStderr("brimfolio-control: " + why.Message() + "\n");
      return 2;
    }
    tls = *loaded;
    // A self-signed certificate is pinned in the relay map.
    relay_cert_name = relay::PinnedCertName(*cert);
  }
  // Without a certificate of the operator's, the control channel stays on
  // plain HTTP (it is encrypted end to end by itself) and the relay speaks
  // TLS with a certificate of our own on the same port.
  const bool own_cert = tls == nullptr;

  if (util::Error err = EnsureStateDir(config.state_dir)) return fail(err);
  auto state_lock = util::DirLock::Acquire(config.state_dir);
  if (!state_lock) return fail(state_lock.error());
  auto machine_key = LoadOrCreateMachineKey(config.state_dir + "/" + kMachineKeyFile);
  if (!machine_key) return fail(machine_key.error());
  auto relay_key = LoadOrCreateKey<key::NodePrivate>(config.state_dir + "/" + kRelayKeyFile, "relay", key::NewNode);
  if (!relay_key) return fail(relay_key.error());

  asio::io_context io(1);
  RegistryOptions ropts;
  static_cast<Settings&>(ropts) = SettingsOf(config);
  ropts.state_dir = config.state_dir;
  ropts.logf = logf.WithPrefix("registry: ");
  auto registry = Registry::Open(io.get_executor(), std::move(ropts));
  if (!registry) return fail(registry.error());

  std::shared_ptr<util::Listener> listener;
  util::Error listen_err;
  asio::any_io_executor ex = io.get_executor();
  std::string listen_addr = config.listen;
  if (listen_addr.empty()) {  // where the nodes found this server last time
    auto last = LastListenAddress(config.state_dir);
    if (!last) return fail(last.error());
    listen_addr = last->value_or(kDefaultListen);
  }
  asio::co_spawn(io, Listen(ex, listen_addr, listener, listen_err), asio::detached);
  io.run();
  io.restart();
  if (!listener) {
    util::Error why = listen_err ? listen_err : util::Error::New("listen failed");
    if (config.listen.empty() && listen_addr != kDefaultListen) {
      why = util::Errorf("listening on %s, the address of the last run: %v (give --listen to choose another)",
                         listen_addr, why);
    }
    return fail(why);
  }

  const std::string addr = listener->Addr();
  if (util::Error err = RememberListenAddress(config.state_dir, addr)) {
    logf("keeping the listen address for the next start: %v", err);
  }
  if (own_cert) {
    auto made = relay::LoadOrCreateSelfSignedCert(config.state_dir, RelayCertNames(addr), logf);
    auto loaded = made ? tlsdial::ServerConfig::FromPEM(made->cert_pem, made->key_pem)
                       : util::Result<std::shared_ptr<tlsdial::ServerConfig>>(made.error());
    if (!loaded) return fail(util::Errorf("relay certificate: %v", loaded.error()));
    tls = *loaded;
    relay_cert_name = relay::PinnedCertName(made->cert_pem);
  }
  {  // TLS 1.3 clients read the relay's key from the handshake
    auto meta = relay::MetaCertPEM(relay_key->Public());
    if (util::Error err = meta ? tls->AddChainCert(*meta) : meta.error()) return fail(err);
  }
  if (extensions.relay_map) {
    if (auto m = extensions.relay_map(addr)) (*registry)->SetZEZEMap(std::move(*m));
  } else {
    (*registry)->SetZEZEMap(OwnRelayMap(addr, relay_cert_name));
  }
  util::Context ctx = util::Context::Background(io.get_executor()).WithCancel();

  // The built-in relay serves only nodes registered here.
  relay::Options relay_opts;
  relay_opts.private_key = *relay_key;
  relay_opts.logf = logf;
  relay_opts.allow_client = [reg = std::weak_ptr<Registry>(*registry)](const key::NodePublic& k) {
    auto r = reg.lock();
    return r && r->KnowsNodeKey(k);
  };
  auto relay_server = std::make_shared<relay::Server>(std::move(relay_opts));
  UpgradeHandler upgrade = extensions.upgrade ? extensions.upgrade : relay::MakeUpgradeHandler(relay_server, ctx);

  Options opts;
  opts.machine_key = *machine_key;
  opts.logf = logf;
  opts.tls = tls;
  opts.max_connections = config.max_connections;
  opts.max_connections_per_address = config.max_connections_per_address;
  opts.plain_too = own_cert;
  HandlerOptions hopts;
  hopts.logf = logf;
  opts.noise_handler = NewNoiseHandler(*registry, hopts);
  opts.other_upgrade = NewStatusHandler(*registry, upgrade);
  auto door = std::make_shared<FrontDoor>(std::move(opts));

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int sig) {
    if (ec) return;
    logf("received signal %d; stopping", sig);
    ctx.Cancel();
  });

#ifdef SIGHUP
  // SIGHUP reads the configuration again; nodes stay connected.
  asio::signal_set hangups(io, SIGHUP);
  std::function<void()> await_hangup = [&] {
    hangups.async_wait([&](boost::system::error_code ec, int) {
      if (ec) return;
      Reload(args, **registry, logf);
      await_hangup();
    });
  };
  await_hangup();
#endif

  util::Error serve_err;
  asio::co_spawn(io, Serve(io, ctx, door, listener, serve_err), asio::detached);
  asio::co_spawn(io, (*registry)->RunSweeper(ctx), asio::detached);
  logf("%s serving on %s with %d pre-authorisation keys", util::VersionLine("brimfolio-control"), addr,
       config.authkeys.size());
  const std::string ready = ReadyLine(addr, machine_key->Public(), !own_cert);
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);

  io.run();
  // A server that stopped serving without being asked to has failed.
  if (serve_err) return fail(util::Errorf("serving stopped: %v", serve_err));
  return 0;
}

}  // namespace controlserver
