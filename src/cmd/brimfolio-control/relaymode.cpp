/*
 * Runs the relay mode: it turns the operator's arguments and the environment's secret into a
 * checked RelayConfig, then builds and serves a relay and STUN server. ParseRelayCommandLine only
 * parses and validates, so it can be called without touching the network or disk. RunRelay takes
 * the config through a fixed order: TLS material, state directory, listener, finishing TLS, STUN,
 * admission through the control server, then the front door. It reports readiness with one JSON
 * line, and the process blocks in ServeUntilStopped until it is stopped.
 */
#include "cmd/brimfolio-control/relaymode.h"

#include <csignal>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/brimfolio-control/config.h"
#include "cmd/brimfolio-control/relay/admission.h"
#include "cmd/brimfolio-control/relay/relay.h"
#include "cmd/brimfolio-control/startup.h"
#include "control/controlclient/httpclient.h"
#include "util/dirlock.h"
#include "util/format.h"
#include "util/hostport.h"
#include "util/json.h"
#include "util/version.h"

namespace controlserver {

// Printed to stdout for help, and to stderr after any parse error, so its flag names must match
// the names ParseRelayCommandLine accepts.
const char kRelayUsage[] =
    "Usage: brimfolio-control relay --state-dir DIR --listen HOST:PORT --control-url URL\n"
    "                               [--secret-file FILE] [--stun-listen HOST:PORT|off]\n"
    "                               [--tls-cert FILE --tls-key FILE] [--bootstrap-dns NAME[=ADDR,...]]...\n"
    "                               [--help]\n"
    "  --state-dir DIR      where the relay keeps its key and its certificate (required)\n"
    "  --listen HOST:PORT   address the relay serves nodes on, over HTTPS (required)\n"
    "  --control-url URL    the control server whose registered nodes are admitted (required)\n"
    "  --secret-file FILE   file holding the relay secret shared with the control server's\n"
    "                       \"relay_secret\" (default: the BRIMFOLIO_RELAY_SECRET variable)\n"
    "  --stun-listen HOST:PORT|off\n"
    "                       UDP address of the STUN server (default: the host and port number\n"
    "                       of --listen); \"off\" or -1: no STUN server\n"
    "  --tls-cert FILE      certificate chain (PEM) to serve with; needs --tls-key (default: a\n"
    "                       self-signed certificate, whose pin the ready line gives as cert_name)\n"
    "  --tls-key FILE       private key (PEM) of that certificate\n"
    "  --bootstrap-dns NAME[=ADDR,...]\n"
    "                       a name nodes whose own DNS fails may ask the relay for, with its\n"
    "                       addresses (none given: the relay's own resolver answers); repeatable\n";

namespace {

// Only trailing newlines, carriage returns and spaces go, so a secret file ending in "\r\n" yields
// the same secret as the variable. Leading whitespace and tabs are kept.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// Builds the single machine-readable line a supervising process can wait for, in place of scraping
// the human log. `stun_addr` is empty when no STUN server runs.
std::string ReadyLine(const std::string& addr, const std::string& stun_addr, const std::string& cert_name,
                      const key::NodePublic& relay_key) {
  util::json::Writer w;
  w.BeginObject()
      .Key("event")
      .String("ready")
      .Key("listen")
      .String(addr)
      .Key("stun_listen")
      .String(stun_addr)
      .Key("cert_name")
      .String(cert_name)
      .Key("relay_key")
      .String(relay_key.String())
      .Key("version")
      .String(util::kVersion)
      .EndObject();
  // The newline ends the record, so a reader can split the output by lines.
  return w.Take() + "\n";
}

}  // namespace

util::Result<RelayConfig> ParseRelayCommandLine(const std::vector<std::string>& args,
                                                std::optional<std::string> env_secret) {
  RelayConfig c;
  std::string secret_file;
  std::vector<std::string> bootstrap;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help stops parsing at once: later arguments and the required-flag checks below are skipped,
    // so "relay --help" alone succeeds.
    if (arg == "-h" || arg == "--help" || arg == "-help") {
      c.Help = true;
      return c;
    }
    // Positions are 1-based. For example, {"--listen", ":443", "x"} fails at position 3, because
    // ":443" was consumed as a value.
    if (arg.rfind("-", 0) != 0) return util::Errorf("unexpected argument at position %d", i + 1);
    // "--name" and "-name" are the same flag. A lone "-" leaves an empty name, which is then
    // refused as unknown.
    std::string name = arg.substr(arg.rfind("--", 0) == 0 ? 2 : 1), value;
    // With "--listen=:443" the value comes from the argument itself. An empty value after "=" is
    // stored as is and caught later by the required checks.
    const auto eq = name.find('=');
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.erase(eq);
    }
    // Each string flag maps to one field, and a repeated flag overwrites it, so the last one wins.
    // Each --bootstrap-dns instead appends a new entry. The pointer into `bootstrap` stays valid
    // because it is written before the next emplace_back.
    std::string* slot = name == "state-dir"     ? &c.StateDir
                        : name == "listen"      ? &c.Listen
                        : name == "stun-listen" ? &c.STUNListen
                        : name == "control-url" ? &c.ControlURL
                        : name == "secret-file" ? &secret_file
                        : name == "tls-cert"    ? &c.TLSCertFile
                        : name == "tls-key"     ? &c.TLSKeyFile
                        : name == "bootstrap-dns" ? &bootstrap.emplace_back()
                                                : nullptr;
    // The echoed name is cut to 40 characters to keep a long argument out of the message.
    if (!slot) return util::Errorf("unknown flag %q", "-" + name.substr(0, 40));
    if (eq == std::string::npos) {
      // Without "=", the next argument is the value whatever it looks like, so "--listen --help"
      // sets the listen address to "--help".
      if (i + 1 >= args.size()) return util::Errorf("flag -%s needs a value", name);
      value = args[++i];
    }
    *slot = value;
  }
  // The missing-flag checks run only after all arguments are read, so flag order does not matter.
  if (c.StateDir.empty()) return util::Error::New("-state-dir is required");
  if (c.Listen.empty()) return util::Error::New("-listen is required");
  // Only shape and port are checked here, for example "host:70000" fails in ParsePort. Binding
  // happens later in RunRelay.
  if (auto hp = util::SplitHostPort(c.Listen); !hp) {
    return util::Errorf("invalid -listen address %q: %v", c.Listen, hp.error());
  } else if (auto port = util::ParsePort(hp->port); !port) {
    return util::Errorf("invalid -listen address %q: %v", c.Listen, port.error());
  }
  // An empty value is kept as empty. Otherwise the normalized form returned by ParseSTUNListen
  // replaces the operator's text.
  if (!c.STUNListen.empty()) {
    auto stun = ParseSTUNListen(c.STUNListen, "-stun-listen");
    if (!stun) return stun.error();
    c.STUNListen = *stun;
  }
  while (!c.ControlURL.empty() && c.ControlURL.back() == '/') c.ControlURL.pop_back();
  if (c.ControlURL.empty()) return util::Error::New("-control-url is required");
  const bool https = c.ControlURL.rfind("https://", 0) == 0;
  if ((!https && c.ControlURL.rfind("http://", 0) != 0) ||
      c.ControlURL.find('/', https ? 8 : 7) != std::string::npos || c.ControlURL.size() <= (https ? 8u : 7u)) {
    return util::Errorf("invalid -control-url %q: want http:// or https:// and a host, without a path", c.ControlURL);
  }
  // Both or neither: with neither, the relay falls back to its own certificate.
  if (c.TLSCertFile.empty() != c.TLSKeyFile.empty()) return util::Error::New("-tls-cert and -tls-key go together");
  for (const auto& entry : bootstrap) {
    const auto eq = entry.find('=');
    std::vector<std::string> addrs;
    if (eq != std::string::npos) {
      std::string_view rest = std::string_view(entry).substr(eq + 1);
      for (size_t comma; (comma = rest.find(',')) != std::string_view::npos; rest.remove_prefix(comma + 1))
        addrs.emplace_back(rest.substr(0, comma));
      addrs.emplace_back(rest);
    }
    if (auto err = relay::AddBootstrapName(c.BootstrapDNS, entry.substr(0, eq), addrs))
      return util::Errorf("-bootstrap-dns: %v", err);
  }
  // A secret file takes precedence over BRIMFOLIO_RELAY_SECRET. Neither being given is an error,
  // never an empty secret.
  if (!secret_file.empty()) {
    auto text = ReadTextFile(secret_file);
    if (!text) return util::Errorf("-secret-file: %v", text.error());
    c.Secret = Trimmed(*text);
  } else if (env_secret) {
    c.Secret = Trimmed(*env_secret);
  } else {
    return util::Error::New("the relay secret is required: give -secret-file or set BRIMFOLIO_RELAY_SECRET");
  }
  // The length is checked after trimming, so trailing newlines do not count toward
  // kMinSecretLength.
  if (c.Secret.size() < relay::kMinSecretLength)
    return util::Errorf("the relay secret must be at least %d characters long", relay::kMinSecretLength);
  return c;
}

// Returns 2 for bad arguments or unusable TLS files, 0 after help or a clean stop, and otherwise
// whatever ExitWith gives for the failing step.
int RunRelay(const std::vector<std::string>& args) {
  const char* env = std::getenv("BRIMFOLIO_RELAY_SECRET");
  // The parser sees "unset" as nullopt, which is distinct from a variable that is set but empty.
  auto parsed = ParseRelayCommandLine(args, env ? std::optional<std::string>(env) : std::nullopt);
  if (!parsed) {
    WriteStderr("brimfolio-control relay: " + parsed.error().Message() + "\n" + kRelayUsage);
    return 2;
  }
  if (parsed->Help) {
    std::fputs(kRelayUsage, stdout);
    return 0;
  }
  const RelayConfig& config = *parsed;
  util::Logf logf = StderrLog();
  auto fail = [](const util::Error& err) { return ExitWith("brimfolio-control relay", err); };
  auto relay_tls = LoadOperatorTLS(config.TLSCertFile, config.TLSKeyFile);
  // TLS files are loaded before any state is opened or port bound, so a bad file fails like a
  // usage error with no side effects.
  if (!relay_tls) return ExitWith("brimfolio-control relay", relay_tls.error(), 2);
  auto state = OpenState(config.StateDir);
  if (!state) return fail(state.error());
  const key::NodePrivate& relay_key = state->relayKey;

  // The concurrency hint of 1 matches the single thread that runs this io_context in
  // ServeUntilStopped.
  asio::io_context io(1);
  auto listener = ListenNow(io, config.Listen);
  if (!listener) return fail(listener.error());
  // TLS is finished only after binding, because FinishRelayTLS and ListenSTUN both get the address
  // the listener reports rather than the flag's text.
  const std::string addr = (*listener)->Addr();
  if (util::Error err = FinishRelayTLS(*relay_tls, config.StateDir, addr, relay_key.Public(), logf)) return fail(err);
  // The result holds a null server when STUN is turned off. The ready line and ServeUntilStopped
  // both check for that.
  auto stun_server = ListenSTUN(io.get_executor(), config.STUNListen, addr, logf);
  if (!stun_server) return fail(stun_server.error());
  // One cancellable context spans the admission requests, the relay's upgrades and serving, so
  // stopping it ends all of them.
  util::Context ctx = util::Context::Background(io.get_executor()).WithCancel();

  // Nodes are admitted when the control server says it registered them.
  controlclient::HttpClient http;
  // The lambda holds `http` and `config` by reference, so it relies on both outliving every
  // admission check. That holds while RunRelay stays inside ServeUntilStopped.
  relay::Admission admission(
      config.Secret,
      [&http, &config, ctx](std::string target) -> asio::awaitable<util::Result<relay::AdmitReply>> {
        // Each query to the control server is bounded by its own 10-second deadline under `ctx`. A
        // transport failure becomes an error, while any HTTP status is passed on with its body for
        // Admission to judge.
        auto r = co_await http.Do(ctx.WithTimeout(std::chrono::seconds(10)), "GET", config.ControlURL + target, {},
                                  {}, 4096);
        if (!r) co_return r.error();
        co_return relay::AdmitReply{r->status, r->body};
      },
      logf);
  relay::Options relay_opts;
  relay_opts.PrivateKey = relay_key;
  relay_opts.Logf = logf;
  // Every node that connects is admitted or refused by asking `admission` with its public key.
  relay_opts.AdmitClient = [&admission](key::NodePublic k) { return admission.Allow(k); };
  auto relay_server = std::make_shared<relay::Server>(std::move(relay_opts));

  Options opts;  // no control handler: only the relay's endpoints are served
  opts.Logf = logf;
  opts.TLS = relay_tls->tls;
  // Plain HTTP is accepted beside TLS only when the relay serves its own certificate. This is told
  // apart by the first byte in the front door.
  opts.PlainToo = relay_tls->own_cert;
  // Options has no NoiseHandler, so the control protocol stays off and unknown requests reach the
  // relay's upgrade handler.
  opts.OtherUpgrade = relay::MakeUpgradeHandler(relay_server, ctx, config.BootstrapDNS);
  auto door = std::make_shared<FrontDoor>(std::move(opts));

  logf("%s relaying on %s for the nodes of %s", util::VersionLine("brimfolio-control"), addr, config.ControlURL);
  // "stun_listen" is the STUN socket's real local address, or empty when STUN is off.
  const std::string ready = ReadyLine(addr, *stun_server ? (*stun_server)->LocalAddr().String() : "",
                                      relay_tls->cert_name, relay_key.Public());
  // The ready line is printed by ServeUntilStopped. A non-nil error after a stop is turned into a
  // failing exit status.
  util::Error serve_err = ServeUntilStopped(io, ctx, door, *listener, stun_server->get(), ready, logf);
  if (serve_err) return fail(util::Errorf("serving stopped: %v", serve_err));
  return 0;
}

}  // namespace controlserver
