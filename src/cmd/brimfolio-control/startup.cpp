/*
 * Startup steps shared by the control server and a relay-only process: making and locking the
 * state directory, loading or creating keys, setting up the relay's TLS, and opening the TCP
 * listener and STUN server before serving until a signal. OpenState comes first, because the relay
 * key lives in the locked directory. LoadOperatorTLS and then FinishRelayTLS fill in one RelayTLS;
 * the second makes a self-signed certificate only when the first left own_cert set. ListenNow and
 * ServeUntilStopped drive the same io_context. The first runs it just long enough to open the
 * listener and restarts it, so the second can run it again.
 */
#include "cmd/brimfolio-control/startup.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <openssl/rand.h>
#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "cmd/brimfolio-control/config.h"
#include "cmd/brimfolio-control/relay/metacert.h"
#include "cmd/brimfolio-control/relay/selfcert.h"
#include "net/netmon/monitor.h"
#include "util/atomicfile/atomicfile.h"
#include "util/format.h"
#include "util/fspath.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "util/netip/netip.h"
#include "util/private_path.h"
#include "util/time.h"

namespace controlserver {

namespace asio = boost::asio;

namespace {

// The relay key's file name inside the state directory; LoadOrCreateRelayKey joins it to the
// directory with "/".
constexpr char kRelayKeyFile[] = "relay.key";

// The coroutine behind ListenNow reports through the two references rather than a return value,
// setting `out` on success and `err` on failure. A detached coroutine's result cannot be read by
// its spawner, and ListenNow's io.run() keeps both references alive until it ends.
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
  // A listen address that does not split into host and port is taken whole as the host.
  auto hp = util::SplitHostPort(listen_addr);
  const std::string host = hp ? hp->host : listen_addr;
  auto ip = util::netip::Addr::Parse(host);
  if (!ip || !ip->IsUnspecified()) return {host};
  std::vector<std::string> names{"localhost", "127.0.0.1", "::1"};
  // Keeps names unique in the order first added, so the three loopback names always come first.
  auto add = [&names](const std::string& name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  };
  boost::system::error_code ec;
  const std::string self = asio::ip::host_name(ec);
  // The host name is added only when it is made of letters, digits, dots and hyphens; a failed
  // lookup or an empty name simply leaves it out.
  if (!ec && !self.empty() && self.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
                                   std::string::npos) {
    add(self);
  }
  auto st = netmon::GetState();
  // Without interface state, the certificate still covers loopback and the host name.
  if (!st) return names;
  for (const auto& [name, prefixes] : st->InterfaceIPs) {
    for (const auto& prefix : prefixes) {
      // Each interface entry is a prefix; only its address goes in, without the length.
      const util::netip::Addr a = prefix.addr();
      if (a.Is6() && a.As16()[0] == 0xfe && (a.As16()[1] & 0xc0) == 0x80) continue;  // link-local: needs a zone
      add(a.String());
    }
  }
  return names;
}

// Reads a private key kept as text in `path`, creating it (mode 0600) when the
// file does not exist.
template <class Key>
util::Result<Key> LoadOrCreateKey(const std::string& path, const char* what, Key (*generate)()) {
  // Whether the file opens decides the branch: a readable file is parsed, and a failed open falls
  // through to the errno check.
  std::ifstream in(util::FsPath(path), std::ios::binary);
  if (in) {
    std::ostringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    // Trailing newlines, carriage returns and spaces are stripped before parsing. A key that
    // parses but IsZero() is rejected, the same as text that does not parse.
    auto k = Key::Parse(s);
    if (!k || k->IsZero()) return util::Errorf("%s key file %q is not a valid key", what, path);
    return *k;
  }
  // Only a missing file leads to a new key; any other open failure is reported, and the file at
  // `path` is left as it is.
  if (errno != ENOENT) return util::Errorf("reading %s key file %q: %s", what, path, std::strerror(errno));
  Key k = generate();
  // The key is stored as MarshalText plus a newline, which the trimming above strips when it is
  // read back.
  std::string text = k.MarshalText() + "\n";
  if (util::Error err = util::atomicfile::WriteFile(
          path, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0600)) {
    return util::Errorf("writing %s key file: %v", what, err);
  }
  // The new key is returned only after it has been written, so a later start reads the same key.
  return k;
}

}  // namespace

void WriteStderr(std::string_view text) {
  // Flushes after each write so that the text is out before the call returns.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

util::Logf StderrLog() {
  return util::Logf([](std::string_view line) {
    // Each line gets an RFC 3339 timestamp with nanoseconds and its own newline, and goes to
    // WriteStderr as one string.
    WriteStderr(util::Time::Now().FormatRFC3339Nano() + " " + std::string(line) + "\n");
  });
}

util::Error EnsureStateDir(const std::string& dir) {
  // Missing parents are made as `mkdir -p` would make them; only the state
  // directory itself is private.
  std::filesystem::path leaf = util::FsPath(dir);
  // For "a/b/" the filename is empty, so the leaf becomes "a/b" and its parent "a" is the one made
  // with default permissions.
  if (!leaf.has_filename()) leaf = leaf.parent_path();  // "dir/"
  // A bare name like "state" has no parent, so only the directory itself is made.
  if (const auto parent = leaf.parent_path(); !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return util::Errorf("creating state directory %q: %s", dir, ec.message());
  }
  auto made = util::MakePrivateDir(dir);
  if (made) return {};
  // When making the directory failed, a non-directory already at the path gets its own message
  // instead of the raw error.
  std::error_code ec;
  if (std::filesystem::exists(util::FsPath(dir), ec) && !std::filesystem::is_directory(util::FsPath(dir), ec)) {
    return util::Errorf("state directory %q is not a directory", dir);
  }
  return util::Errorf("creating state directory %q: %w", dir, made.error());
}

int ExitWith(std::string_view program, const util::Error& err, int status) {
  WriteStderr(std::string(program) + ": " + err.Message() + "\n");
  return status;
}

util::Result<OpenedState> OpenState(const std::string& dir) {
  // The directory must exist before it can be locked, and the relay key is loaded only after the
  // lock is taken. On a failure the lock already acquired is dropped along with the unique_ptr.
  if (util::Error err = EnsureStateDir(dir)) return err;
  auto lock = util::DirLock::Acquire(dir);
  if (!lock) return lock.error();
  auto relayKey = LoadOrCreateRelayKey(dir);
  if (!relayKey) return relayKey.error();
  return OpenedState{std::move(*lock), *relayKey};
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  std::string out;
  // Each byte becomes two lower-case hex digits, so 16 bytes give a 32-character string.
  for (unsigned char b : raw) out += util::Sprintf("%02x", b);
  return out;
}

util::Result<std::string> ReadTextFile(const std::string& path) {
  std::ifstream in(util::FsPath(path), std::ios::binary);
  // Reads the whole file as bytes, without trimming; only a failed open is an error.
  if (!in) return util::Errorf("cannot read %q", path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

util::Result<key::MachinePrivate> LoadOrCreateMachineKey(const std::string& path) {
  return LoadOrCreateKey<key::MachinePrivate>(path, "machine", key::NewMachine);
}

util::Result<key::NodePrivate> LoadOrCreateRelayKey(const std::string& state_dir) {
  // The relay key lives at "<state_dir>/relay.key".
  return LoadOrCreateKey<key::NodePrivate>(state_dir + "/" + kRelayKeyFile, "relay", key::NewNode);
}

util::Result<std::shared_ptr<util::Listener>> ListenNow(asio::io_context& io, const std::string& addr) {
  std::shared_ptr<util::Listener> listener;
  util::Error err;
  asio::co_spawn(io, Listen(io.get_executor(), addr, listener, err), asio::detached);
  // run() returns once no work is left, which is when the Listen coroutine ends. restart() clears
  // the context's stopped state so that ServeUntilStopped can run it again.
  io.run();
  io.restart();
  // Without a listener, Listen's error is returned, or a generic one if none was set.
  if (!listener) return err ? err : util::Error::New("listen failed");
  return listener;
}

util::Result<RelayTLS> LoadOperatorTLS(const std::string& cert_file, const std::string& key_file) {
  RelayTLS out;
  // An empty cert_file means no operator certificate: the result keeps own_cert true and no TLS
  // config, for FinishRelayTLS to fill in. key_file is then not read.
  if (cert_file.empty()) return out;
  auto cert = ReadTextFile(cert_file);
  if (!cert) return cert.error();
  auto key = ReadTextFile(key_file);
  if (!key) return key.error();
  auto loaded = tlsdial::ServerConfig::FromPEM(*cert, *key);
  if (!loaded) return loaded.error();
  out.tls = *loaded;
  // A self-signed certificate is pinned in the relay map.
  out.cert_name = relay::PinnedCertName(*cert);
  out.own_cert = false;
  return out;
}

util::Error FinishRelayTLS(RelayTLS& t, const std::string& state_dir, const std::string& listen_addr,
                           const key::NodePublic& relay_key, const util::Logf& logf) {
  // A self-signed certificate is made or loaded only when own_cert is still set, naming what
  // RelayCertNames finds for the listen address.
  if (t.own_cert) {
    auto made = relay::LoadOrCreateSelfSignedCert(state_dir, RelayCertNames(listen_addr), logf);
    // A failure to make the certificate is wrapped in the same Result type as a failure to load
    // it, so both share the one "relay certificate" message.
    auto loaded = made ? tlsdial::ServerConfig::FromPEM(made->cert_pem, made->key_pem)
                       : util::Result<std::shared_ptr<tlsdial::ServerConfig>>(made.error());
    if (!loaded) return util::Errorf("relay certificate: %v", loaded.error());
    t.tls = *loaded;
    t.cert_name = relay::PinnedCertName(made->cert_pem);
  }
  // TLS 1.3 clients read the relay's key from the handshake.
  auto meta = relay::MetaCertPEM(relay_key);
  // The meta certificate is added to whichever config is in use, the operator's or our own.
  return meta ? t.tls->AddChainCert(*meta) : meta.error();
}

util::Result<std::unique_ptr<STUNServer>> ListenSTUN(asio::any_io_executor ex, const std::string& setting,
                                                      const std::string& listen_addr, const util::Logf& logf) {
  // An explicit setting is used as it is, with no fallback; kSTUNOff gives a null server and no
  // error.
  if (setting == kSTUNOff) return std::unique_ptr<STUNServer>();
  if (!setting.empty()) return STUNServer::Listen(ex, setting);
  // By default STUN takes the listener's host and port number over UDP.
  auto same = STUNServer::Listen(ex, listen_addr);
  if (same) return same;
  auto hp = util::SplitHostPort(listen_addr);
  auto other = STUNServer::Listen(ex, util::JoinHostPort(hp ? hp->host : "", "0"));
  if (other) logf("stun: %v; serving STUN on %s instead", same.error(), (*other)->LocalAddr().String());
  return other;
}

util::Error ServeUntilStopped(asio::io_context& io, util::Context ctx, std::shared_ptr<FrontDoor> door,
                              std::shared_ptr<util::Listener> listener, STUNServer* stun, const std::string& ready,
                              const util::Logf& logf) {
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // A signal cancels ctx rather than stopping io, so the served coroutines can wind down; an error
  // code (the wait cancelled by io stopping) is ignored.
  signals.async_wait([&](boost::system::error_code ec, int sig) {
    if (ec) return;
    logf("received signal %d; stopping", sig);
    ctx.Cancel();
  });
  util::Error failed;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        failed = co_await door->Serve(ctx, *listener);
        io.stop();
      },
      asio::detached);
  if (stun) asio::co_spawn(io, stun->Serve(ctx), asio::detached);
  // `ready` goes out after both servers are spawned and while the listener is already open, just
  // before io.run() starts them.
  std::fwrite(ready.data(), 1, ready.size(), stdout);
  std::fflush(stdout);
  io.run();
  if (stun) {
    // The STUN counters are logged only once the context has stopped.
    const auto stats = stun->GetStats();
    logf("stun: answered %d binding requests, dropped %d other datagrams", stats.answered, stats.dropped);
  }
  return failed;
}

}  // namespace controlserver
