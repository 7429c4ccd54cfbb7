/*
 * Dials the control server and turns the connection into a Noise channel. Each attempt opens TCP,
 * directly or through a proxy, optionally wraps it in TLS, and sends an HTTP upgrade request
 * carrying the first handshake message; the handshake then finishes over the upgraded stream.
 * DialHost races a plain-HTTP attempt against an HTTPS one started after a delay. Dial first races
 * the candidates of a dial plan, each after its own delay, and falls back to the host name when
 * none succeeds. Race carries results from detached tasks to the one collecting coroutine, which
 * waits for every task to report before returning.
 */
#include "control/controlhttp/controlhttp.h"

#include <deque>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "control/controlbase/handshake.h"
#include "net/lxhttpproxy/connect.h"
#include "net/tlsdial/tlsdial.h"
#include "util/envknob.h"
#include "util/event.h"
#include "util/format.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "util/json.h"
#include "util/prefixconn.h"

namespace controlhttp {

namespace {

namespace http = boost::beast::http;
using ConnResult = util::Result<std::unique_ptr<controlbase::Conn>>;
using namespace std::chrono_literals;

constexpr auto kHTTPSDelay = 500ms;

// Plan delays are fractional seconds, so 0.25 becomes 250,000,000 ns.
std::chrono::nanoseconds Seconds(double s) {
  return std::chrono::nanoseconds(static_cast<int64_t>(s * 1e9));
}

// Results of concurrent attempts, gathered by one collector. Once the
// collector has returned, late successes are closed by their own tasks.
struct Race {
  explicit Race(asio::any_io_executor ex) : ready(ex) {}
  util::Event ready;
  std::deque<std::pair<int, ConnResult>> results;
  // Set by the collector once it stops taking; from then on, Post closes any successful connection
  // instead of queuing it.
  bool collector_gone = false;

  void Post(int who, ConnResult r) {
    if (collector_gone) {
      if (r) (*r)->Close().IgnoreError();
      return;
    }
    results.emplace_back(who, std::move(r));
    // Wakes the collector. Take loops, so one Set may cover several queued results.
    ready.Set();
  }

  // The next report, in arrival order; nothing when `ctx` ends first.
  asio::awaitable<std::optional<std::pair<int, ConnResult>>> Take(const util::Context* ctx) {
    while (results.empty()) {
      // The collectors pass nullptr when they must wait for every remaining report regardless of a
      // context.
      util::Error err = co_await ready.Wait(ctx);
      if (err) co_return std::nullopt;
    }
    std::pair<int, ConnResult> next = std::move(results.front());
    results.pop_front();
    co_return next;
  }
};

}  // namespace

// Counts "localhost", loopback, 10/8, 172.16/12, 192.168/16 and IPv6 unique-local addresses as
// private. Other names and text that does not parse as an address are not private.
bool IsPrivateHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return false;
  if (addr.is_loopback()) return true;
  if (addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    // (b[1] & 0xF0) == 16 keeps 172.16 through 172.31: 31 & 0xF0 is 16, while 32 & 0xF0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  auto b = addr.to_v6().to_bytes();
  return (b[0] & 0xFE) == 0xFC;  // unique local fc00::/7
}

namespace {

// Sends the upgrade request on `conn` and checks the answer; the bytes that
// came after the answer's head stay in front of the returned stream.
asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Upgrade(const util::Context& ctx,
                                                                  std::unique_ptr<util::Conn> conn,
                                                                  const std::string& host_header,
                                                                  const controlbase::InitiationMessage& init) {
  http::request<http::empty_body> req{http::verb::post, kUpgradePath, 11};
  req.set(http::field::host, host_header);
  req.set(http::field::user_agent, "brimfolio-net");
  req.set(http::field::upgrade, kUpgradeHeaderValue);
  req.set(http::field::connection, "upgrade");
  // The handshake's initiation message is sent in this header.
  req.set(kHandshakeHeaderName, util::json::Base64Encode(init));
  req.content_length(0);

  util::CancelScope scope(ctx);
  auto [wec, wn] = co_await http::async_write(*conn, req, scope.token());
  // When ctx has ended, the failed I/O is reported as the context's error rather than the socket
  // error.
  if (wec) co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(wec, wec.message());

  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  // Only the head is parsed. Any bytes the read pulled in past it belong to the upgraded protocol.
  auto [rec, rn] = co_await http::async_read_header(*conn, buf, parser, scope.token());
  if (rec) co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(rec, rec.message());
  const auto& res = parser.get();
  if (res.result_int() != 101)
    co_return util::Errorf("unexpected HTTP response: %d %s", res.result_int(), std::string(res.reason()));
  std::string upgrade(res[http::field::upgrade]);
  if (upgrade != kUpgradeHeaderValue) co_return util::Errorf("server switched to unexpected protocol %q", upgrade);
  // Those leftover bytes go back in front of the stream, so the handshake continuation reads them
  // first.
  std::string rest(static_cast<const char*>(buf.data().data()), buf.size());
  co_return std::unique_ptr<util::Conn>(std::make_unique<util::PrefixedConn>(std::move(rest), std::move(conn)));
}

}  // namespace

struct DialAttempt {
  const Dialer& d;
  std::string address_host;  // where to connect: the host name or a plan's address
  bool tls;
  std::string port;

  asio::awaitable<ConnResult> Run(const util::Context& ctx) const {
    // The handshake state is created before dialing so its initiation message can go into the
    // upgrade request. A ProtocolVersion of 0 falls back to 148.
    auto hs = controlbase::ClientDeferred(d.MachineKey, d.ControlKey,
                                          d.ProtocolVersion ? d.ProtocolVersion : 148);
    if (!hs) co_return hs.error();
    const std::string address = util::JoinHostPort(address_host, port);
    auto conn = co_await Connect(ctx, address);
    if (!conn) co_return conn.error();
    std::unique_ptr<util::Conn> stream = std::move(*conn);
    if (tls) {
      tlsdial::Config cfg;
      // The certificate is checked against the host name even when address_host is a plan's IP.
      cfg.ServerName = d.Hostname;
      cfg.ExtraRootsPEM = d.ExtraRootCAsPEM;
      cfg.InsecureSkipVerify = d.InsecureTLSForTests;
      // The Noise handshake authenticates the server by its known key, so a
      // failed certificate check is only worth a warning.
      cfg.OnVerifyFailure = [this](const util::Error& err) {
        if (!d.OmitCertErrorLogging) d.Logf("warning: TLS cert verificication for %q failed: %v", d.Hostname, err);
      };
      auto t = co_await tlsdial::Client(ctx, std::move(stream), cfg);
      if (!t) co_return t.error();
      stream = std::move(*t);
    }
    // The Host header names the control host with the attempt's port, not the address dialed.
    auto upgraded = co_await Upgrade(ctx, std::move(stream), util::JoinHostPort(d.Hostname, port), hs->initiation);
    if (!upgraded) co_return upgraded.error();
    co_return co_await controlbase::ContinueClientHandshake(std::move(hs->continuation), ctx, std::move(*upgraded));
  }

  // A TCP connection to `address`, or a tunnel to it through the proxy the
  // settings name for the control server's URL of this attempt.
  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Connect(const util::Context& ctx,
                                                                    const std::string& address) const {
    const std::string url = util::Sprintf("%s://%s/", tls ? "https" : "http", util::JoinHostPort(d.Hostname, port));
    auto proxy = d.ProxyFor ? d.ProxyFor(url) : lxhttpproxy::ProxyFromEnvironment(url);
    // Proxy settings that fail to load are logged, and the dial goes direct.
    if (!proxy) d.Logf("controlhttp: proxy settings: %v; dialing directly", proxy.error());
    if (proxy && *proxy) {
      lxhttpproxy::TunnelOptions options;
      options.dial = d.DialTCP;
      options.logf = d.Logf.WithPrefix("controlhttp: ");
      options.extra_roots_pem = d.ExtraRootCAsPEM;
      co_return co_await lxhttpproxy::DialThroughProxy(ctx, **proxy, address, options);
    }
    // A configured DialTCP replaces the default dialer for direct connections and for reaching a
    // proxy.
    if (d.DialTCP) co_return co_await d.DialTCP(ctx, address);
    co_return co_await util::DialTCP(ctx, address);
  }
};

namespace {

// Races plain HTTP against HTTPS (delayed) for one host or plan address.
asio::awaitable<ConnResult> DialHost(const Dialer& d, const util::Context& ctx, const std::string& address_host,
                                     bool force_tls) {
  // Ports default to 80 and 443. An HTTPS port of "none" disables HTTPS, and forced TLS is then
  // ignored, so HTTP still runs.
  const std::string http_port = d.HTTPPort.empty() ? "80" : d.HTTPPort;
  const std::string https_port = d.HTTPSPort.empty() ? "443" : d.HTTPSPort;
  const bool have_https = https_port != "none";
  const bool debug = util::EnvBool("LX_DEBUG_NOISE_DIAL");
  DialAttempt http_attempt{d, address_host, false, http_port};
  DialAttempt https_attempt{d, address_host, true, https_port};
  force_tls = force_tls && have_https;

  auto ex = ctx.executor();
  auto race = std::make_shared<Race>(ex);
  // A child of ctx that the collector cancels once a winner is found or ctx ends.
  util::Context attempts = ctx.WithCancel();
  // Set when HTTP fails or a winner is found; it releases the HTTPS attempt before its delay is
  // over.
  auto start_https_now = std::make_shared<util::Event>(ex);
  enum { kHTTP, kHTTPS };

  auto run = [&d, debug, race](const DialAttempt* a, util::Context actx, int who) -> asio::awaitable<void> {
    if (debug) d.Logf("trying noise dial (%v, %v) ...", a->address_host, a->port);
    ConnResult r = co_await a->Run(actx);
    if (debug) d.Logf("noise dial (%v, %v) = (%v, %v)", a->address_host, a->port, r.ok(), r.ok() ? util::Error() : r.error());
    race->Post(who, std::move(r));
  };
  int pending = 0;
  util::Error http_err, https_err;
  if (!force_tls) {
    asio::co_spawn(ex, run(&http_attempt, attempts, kHTTP), asio::detached);
    pending++;
  } else {
    http_err = util::Error::New("TLS forced: no port 80 dialed");
  }
  if (have_https) {
    // With TLS forced, HTTPS starts at once. Otherwise it waits 500 ms or until HTTP fails,
    // whichever comes first.
    auto delay = force_tls ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(kHTTPSDelay);
    asio::co_spawn(ex, [run, race, &https_attempt, attempts, start_https_now, delay]() -> asio::awaitable<void> {
      util::Context wait = attempts.WithTimeout(delay);
      co_await start_https_now->Wait(&wait);
      // If the attempts were cancelled during the wait, this posts the cancellation error, so the
      // collector's pending count still reaches zero.
      if (attempts.Done()) {  // cancelled before it began: still report
        race->Post(kHTTPS, attempts.Err());
        co_return;
      }
      co_await run(&https_attempt, attempts, kHTTPS);
    }, asio::detached);
    pending++;
  }

  // The attempts refer to this frame's locals: wait for each to report
  // before returning, even after a winner (late ones are cancelled).
  std::unique_ptr<controlbase::Conn> winner;
  while (pending > 0) {
    // Before a winner the wait ends with ctx. After one, the loop waits with no deadline for the
    // losers, whose context has been cancelled.
    auto next = co_await race->Take(winner ? nullptr : &ctx);
    if (!next) {
      attempts.Cancel();
      // Cancelled attempts still report; collect them so nothing outlives us.
      for (; pending > 0; pending--) {
        auto late = co_await race->Take(nullptr);
        if (late->second) (*late->second)->Close().IgnoreError();
      }
      co_return util::Errorf("connection attempts aborted by context: %w", ctx.Err());
    }
    pending--;
    auto& [who, r] = *next;
    // The first success wins, and a later success is closed at once. An HTTP failure starts HTTPS
    // early.
    if (r && !winner) {
      winner = std::move(*r);
      attempts.Cancel();
      start_https_now->Set();
    } else if (r) {
      (*r)->Close().IgnoreError();
    } else if (who == kHTTP) {
      http_err = r.error();
      start_https_now->Set();
    } else {
      https_err = r.error();
    }
  }
  race->collector_gone = true;
  if (winner) co_return std::move(winner);
  // Without HTTPS the HTTP error is returned alone; otherwise both errors are joined, such as a
  // refused port 80 and a TLS failure.
  if (!have_https) co_return http_err;
  co_return util::Errorf("all connection attempts failed (HTTP: %v, HTTPS: %v)", http_err, https_err);
}

}  // namespace

asio::awaitable<ConnResult> Dialer::Dial(const util::Context& ctx) const {
  if (Hostname.empty()) co_return util::Error::New("required Dialer.Hostname empty");
  bool force_tls = util::EnvBool("LX_FORCE_NOISE_443");
  // When the health tracker reports a recent noise dial, this dial also skips port 80.
  const bool recent = HealthTracker.LastNoiseDialWasRecent();
  if (!force_tls && recent) {
    force_tls = true;
    Logf("controlhttp: forcing port 443 dial due to recent noise dial");
  }

  // The plan is used unless LX_USE_CONTROL_DIAL_PLAN turns it off; it defaults to on.
  if (!DialPlan.empty() && util::EnvBool("LX_USE_CONTROL_DIAL_PLAN", true)) {
    auto ex = ctx.executor();
    auto race = std::make_shared<Race>(ex);
    util::Context candidates = ctx.WithCancel();
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < DialPlan.size(); i++) {
      asio::co_spawn(ex, [this, race, candidates, started, i, force_tls]() -> asio::awaitable<void> {
        const DialCandidate& c = DialPlan[i];
        // Each candidate waits its own start delay, such as 0.5 seconds, unless the candidates are
        // cancelled first.
        util::Context delay = candidates.WithTimeout(Seconds(c.dial_start_delay_sec));
        co_await delay.Wait();
        if (candidates.Done()) {
          race->Post(static_cast<int>(i), candidates.Err());
          co_return;
        }
        double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Candidates reached through an ACE host are logged and fail at once, which still counts
        // as their report.
        if (!c.ace_host.empty()) {
          Logf("[v2] controlhttp: waited %.2f seconds, dialing %q via ACE %s (%s)", waited, Hostname, c.ace_host,
               c.ip);
          race->Post(static_cast<int>(i), util::Error::New("feature not included in this build"));
          co_return;
        }
        Logf("[v2] controlhttp: waited %.2f seconds, dialing %q @ %s", waited, Hostname, c.ip);
        // A positive dial timeout bounds this candidate's DialHost; otherwise only the shared
        // cancellation does.
        util::Context limit = c.dial_timeout_sec > 0 ? candidates.WithTimeout(Seconds(c.dial_timeout_sec))
                                                     : candidates.WithCancel();
        race->Post(static_cast<int>(i), co_await DialHost(*this, limit, c.ip, force_tls));
      }, asio::detached);
    }
    size_t pending = DialPlan.size();
    std::vector<util::Error> errs;
    std::unique_ptr<controlbase::Conn> winner;
    for (; pending > 0; pending--) {
      // There is no deadline here: every candidate's context derives from ctx, so each one reports
      // even when ctx ends.
      auto next = co_await race->Take(nullptr);
      auto& [who, r] = *next;
      if (r && !winner) {
        winner = std::move(*r);
        Logf("[v1] controlhttp: succeeded dialing %q @ %v from dial plan", Hostname, DialPlan[who].ip);
        candidates.Cancel();
      } else if (r) {
        (*r)->Close().IgnoreError();
      } else {
        errs.push_back(r.error());
      }
    }
    race->collector_gone = true;
    if (winner) co_return std::move(winner);
    // A plan that failed because ctx ended returns that error; otherwise the host name is dialed
    // as a last resort.
    if (ctx.Done()) {
      Logf("controlhttp: context aborted dialing");
      co_return ctx.Err();
    }
    Logf("controlhttp: failed dialing using DialPlan, falling back to DNS; errs=%s", util::Error::Join(errs));
  }
  co_return co_await DialHost(*this, ctx, Hostname, force_tls);
}

}  // namespace controlhttp
