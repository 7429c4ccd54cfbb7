/*
 * Forwards DNS queries that the built-in resolver does not answer to upstream resolvers, chosen by
 * the longest matching route suffix. Forward starts one detached task per upstream, each after its
 * own start delay. It returns the first answer, or else a chosen error or SERVFAIL once all tasks
 * have failed or the query's context has ended. Send picks the transport from each resolver
 * address: DoH for http(s) URLs, otherwise a UDP-then-TCP race to ip[:port]. Tasks report through
 * a shared State and an Event that wakes the waiting coroutine. shared_from_this keeps the
 * Forwarder alive while tasks run, and Close cancels every query through ctx_.
 */
#include "net/dns/resolver/forwarder.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dns/resolver/doh.h"
#include "net/dns/resolver/names.h"
#include "net/dns/resolver/publicdns.h"
#include "net/lxdial/dialer.h"
#include "util/byteorder.h"
#include "util/envknob.h"
#include "util/event.h"
#include "util/format.h"
#include "util/hostport.h"
#include "util/metrics.h"
#include "util/strings.h"

namespace resolver {

namespace {

using util::netip::Addr;
using util::netip::AddrPort;
namespace dm = dnsmessage;

util::Error Sentinel(const char* text) { return util::Error::New(text); }

// A failure that carries the upstream's answer.
util::Error WithAnswer(const util::Error& kind, std::vector<uint8_t> packet) {
  // The result still matches kind under Is(), while the packet travels as an UpstreamAnswer detail
  // that AnswerOf can recover.
  return util::Error::WithDetail(kind.Message(), UpstreamAnswer{std::move(packet)}, kind);
}

// Returns null when the error carries no upstream packet.
const std::vector<uint8_t>* AnswerOf(const util::Error& err) {
  const auto* a = err.As<UpstreamAnswer>();
  return a ? &a->packet : nullptr;
}

// A client that asked over UDP gets the TC bit when the answer is longer
// than its EDNS buffer (512 bytes without one); the answer stays whole.
void CheckResponseSizeAndSetTC(std::vector<uint8_t>& answer, std::span<const uint8_t> query,
                               const std::string& family) {
  // TCP clients and answers already marked truncated are left alone. Example: a UDP query without
  // EDNS and a 600-byte answer gets TC set, since 600 > 512.
  if (family != "udp" || dm::IsTruncated(answer)) return;
  const size_t limit = dm::EDNSBufferSize(query).value_or(512);
  if (answer.size() > limit) dm::SetTruncated(answer);
}

// Counts labels by dots: "corp.example." gives 2 and the root "." gives 0, so SetRoutes can put
// more specific suffixes first.
int LabelCount(const std::string& suffix) {
  if (suffix == ".") return 0;
  return static_cast<int>(std::count(suffix.begin(), suffix.end(), '.'));
}

// Comma-joined resolver addresses for the health warning's "dns-servers" argument.
std::string JoinAddrs(const std::vector<ResolverAndDelay>& rrs) {
  std::string out;
  for (const auto& r : rrs) {
    if (!out.empty()) out += ',';
    out += r.Name.Addr;
  }
  return out;
}

// The upstream's address for a plain resolver: "ip" or "ip:port".
std::optional<AddrPort> PlainAddr(const std::string& addr) {
  if (auto ap = AddrPort::Parse(addr)) return AddrPort(ap->addr().Unmap(), ap->port());
  if (auto a = Addr::Parse(addr)) return AddrPort(a->Unmap(), 53);
  return std::nullopt;
}

}  // namespace

// Adapts the dialer's SystemDial to a DialFunc; the lambda holds a shared reference that keeps the
// dialer alive.
DialFunc HostDial(std::shared_ptr<lxdial::Dialer> dialer) {
  return [dialer = std::move(dialer)](util::Context ctx, std::string network, std::string address) {
    return dialer->SystemDial(std::move(ctx), std::move(network), std::move(address));
  };
}

// Each sentinel is built once in a function-local static, so every caller gets the same object to
// compare against with Is().
const util::Error& ErrServerFailure() {
  static const util::Error e = Sentinel("response code indicates server issue");
  return e;
}
const util::Error& ErrRefused() {
  static const util::Error e = Sentinel("response code indicates refusal");
  return e;
}
const util::Error& ErrTxidMismatch() {
  static const util::Error e = Sentinel("txid doesn't match");
  return e;
}
const util::Error& ErrTruncated() {
  static const util::Error e = Sentinel("response truncated");
  return e;
}
const util::Error& ErrNotQuery() {
  static const util::Error e = Sentinel("not a DNS query");
  return e;
}

// Forward raises this when a query's context ends with no answer while accept_dns_ is set, and
// clears it on every success; it becomes visible after 15 s.
const health::Warnable* const DNSForwardFailing = health::Register({
    .Code = "dns-forward-failing",
    .Title = "DNS unavailable",
    .Severity = health::Severity::Medium,
    .Text = [](const health::Args&) {
      return std::string("Lanternix can't reach the configured DNS servers. Internet connectivity may be affected.");
    },
    .TimeToVisible = std::chrono::seconds(15),
    .ImpactsConnectivity = true,
});

// Orders resolvers for Forward. Each well-known public service's DoH URL comes first, once per
// URL, with no delay, followed by the plain resolvers in input order. A plain address of a known
// service on port 53 starts late: the first per service and address family after 500 ms, later
// ones after 700 ms. Addresses of a DoH-only service are dropped. Example: two IPv4 addresses of
// one service yield its DoH URL at 0 ms, the first address at 500 ms and the second at 700 ms.
std::vector<ResolverAndDelay> ResolversWithDelays(const std::vector<dnstype::Resolver>& resolvers) {
  std::vector<ResolverAndDelay> doh, rest;
  std::vector<std::string> doh_seen;
  // Per service and family: whether its first plain address was placed.
  std::map<std::pair<const PublicDNSService*, bool>, bool> started;
  for (const auto& r : resolvers) {
    auto plain = PlainAddr(r.Addr);
    // Only port-53 addresses are matched to a public service; all others are kept with no delay.
    const PublicDNSService* svc = plain && plain->port() == 53 ? PublicServiceForIP(plain->addr()) : nullptr;
    if (!svc) {
      rest.push_back({r, {}});
      continue;
    }
    if (std::find(doh_seen.begin(), doh_seen.end(), svc->DoHURL) == doh_seen.end()) {
      doh_seen.push_back(svc->DoHURL);
      dnstype::Resolver d;
      d.Addr = svc->DoHURL;
      doh.push_back({d, {}});
    }
    if (svc->DoHOnly) continue;
    bool& first_done = started[{svc, plain->addr().Is4()}];
    rest.push_back({r, first_done ? std::chrono::milliseconds(700) : std::chrono::milliseconds(500)});
    first_done = true;
  }
  doh.insert(doh.end(), rest.begin(), rest.end());
  return doh;
}

// Shared by every upstream task of one Forward call. txid is the query's first two bytes, which
// answers must echo; family is the client's transport, "udp" or "tcp".
struct Forwarder::Query {
  uint16_t txid = 0;
  std::vector<uint8_t> packet;
  std::string family;
  AddrPort src;
};

std::shared_ptr<Forwarder> Forwarder::New(asio::any_io_executor executor, ForwarderOptions options) {
  return std::shared_ptr<Forwarder>(new Forwarder(std::move(executor), std::move(options)));
}

Forwarder::Forwarder(asio::any_io_executor executor, ForwarderOptions options)
    : executor_(executor),
      opts_(std::move(options)),
      logf_(opts_.Logf.WithPrefix("forward: ")),
      verbose_(util::EnvBool("LX_DEBUG_DNS_FORWARD_SEND")),
      ctx_(util::Context::Background(executor).WithCancel()) {
  // Without a dialer, every upstream send fails with this error instead of calling an empty
  // function.
  if (!opts_.Dial) {
    opts_.Dial = [](util::Context, std::string network, std::string address)
        -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
      co_return util::Errorf("dial %s %s: no dialer for DNS upstreams", network, address);
    };
  }
  // The environment switch, or the control server's.
  const bool skip_env = util::EnvBool("LX_DNS_FORWARD_SKIP_TCP_RETRY");
  // Wraps the optional knob so SkipTCPRetry can always be called; the environment switch is read
  // once here, the knob on every call.
  opts_.SkipTCPRetry = [skip_env, knob = std::move(opts_.SkipTCPRetry)] { return skip_env || (knob && knob()); };
}

// Cancelling ctx_ cancels each running query's context through the OnDone hook that Forward
// registers.
void Forwarder::Close() { ctx_.Cancel(); }

void Forwarder::SetRoutes(const std::map<std::string, std::vector<dnstype::Resolver>>& routes, bool accept_dns) {
  std::vector<Route> out;
  for (const auto& [suffix, resolvers] : routes) out.push_back({suffix, ResolversWithDelays(resolvers)});
  // A stable sort by label count, most first, so the first match in ResolversForName is the
  // longest suffix. "." sorts last, and suffixes with equal counts keep the map's order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Route& a, const Route& b) { return LabelCount(a.Suffix) > LabelCount(b.Suffix); });
  routes_ = std::move(out);
  // accept_dns_ only decides whether Forward may raise the health warning.
  accept_dns_ = accept_dns;
}

// The first route whose suffix matches wins, and "." matches every name. With no match,
// cloud_host_fallback_ is returned, which may be empty.
std::vector<ResolverAndDelay> Forwarder::ResolversForName(const std::string& name) const {
  for (const auto& r : routes_)
    if (r.Suffix == "." || NameHasSuffix(name, r.Suffix)) return r.Resolvers;
  return cloud_host_fallback_;
}

asio::awaitable<util::Result<std::vector<uint8_t>>> Forwarder::Forward(util::Context ctx, std::vector<uint8_t> query,
                                                                       std::string family, AddrPort src) {
  Count("dns_query_fwd");
  auto fq = dm::ParseFirstQuestion(query);
  if (!fq) {
    Count("dns_query_fwd_error_name");
    co_return fq.error();
  }
  if (fq->header.Response) {
    Count("dns_query_fwd_error_type");
    co_return ErrNotQuery();
  }
  const std::string name = LowerASCII(fq->question.Name);
  // Bonjour browsing names are answered locally with NXDOMAIN and never forwarded.
  if (IsBonjourBrowsingName(name)) {
    Count("dns_query_fwd_drop_bonjour");
    co_return dm::ErrorResponse(query, dm::RCodeNameError);
  }
  // Caps the EDNS buffer size the query advertises at kMaxResponseBytes before it goes upstream.
  dm::ClampEDNSBufferSize(query, kMaxResponseBytes);

  std::vector<ResolverAndDelay> resolvers = ResolversForName(name);
  // With no resolver for the name, the caller gets a SERVFAIL answer, not an error.
  if (resolvers.empty()) {
    Count("dns_query_fwd_error_no_upstream");
    logf_("no upstream resolvers set, returning SERVFAIL");
    co_return dm::ErrorResponse(query, dm::RCodeServerFailure);
  }

  auto q = std::make_shared<Query>();
  // The txid is read before the packet is moved into the shared query.
  q->txid = util::GetBE16(query.data());
  q->packet = std::move(query);
  q->family = family;
  q->src = src;

  // The query's own context ends with the caller's, at the time limit, or
  // when the forwarder closes; the resolver tasks end with it.
  util::Context qctx = ctx.WithCancel();
  // Registers a hook so that Close on the forwarder also cancels this query's context.
  auto closing = ctx_.OnDone([qctx] { qctx.Cancel(); });
  // The tasks write to it and the loop below reads it. changed wakes the loop after each report,
  // and remaining counts the tasks that have not yet reported.
  struct State {
    explicit State(asio::any_io_executor ex) : changed(ex) {}
    util::Event changed;
    std::optional<std::vector<uint8_t>> answer;
    std::vector<util::Error> errs;
    size_t remaining = 0;
  };
  auto st = std::make_shared<State>(executor_);
  st->remaining = resolvers.size();
  auto self = shared_from_this();
  for (const auto& rr : resolvers) {
    // Each task holds shared references to the forwarder, the state and the query, so all three
    // outlive this coroutine if it returns first.
    std::function<asio::awaitable<void>()> task = [self, st, q, qctx, rr]() -> asio::awaitable<void> {
      if (rr.StartDelay.count() > 0) {
        asio::steady_timer timer(self->executor_, rr.StartDelay);
        util::CancelScope scope(qctx);
        co_await timer.async_wait(scope.token());
      }
      // A task whose context ended during its delay sends nothing and never decrements remaining;
      // the loop then leaves through the ended-context branch.
      if (qctx.Done()) co_return;
      auto got = co_await self->Send(qctx, q, rr.Name);
      if (got) {
        // Only the first answer is kept; later ones are dropped.
        if (!st->answer) st->answer = std::move(*got);
      } else {
        st->errs.push_back(util::Errorf("resolving using %q: %w", rr.Name.Addr, got.error()));
      }
      st->remaining--;
      st->changed.Set();
    };
    asio::co_spawn(executor_, std::move(task), asio::detached);
  }

  for (;;) {
    // The checks run in order: an answer beats an ended context, and an ended context beats an
    // all-failed result.
    if (st->answer) {
      qctx.Cancel();
      Count("dns_query_fwd_success");
      if (opts_.Health) opts_.Health.SetHealthy(DNSForwardFailing);
      co_return std::move(*st->answer);
    }
    if (qctx.Done()) {
      // Time ran out (or the caller gave up) before any resolver answered;
      // failures that only reflect that end are not the resolvers' own.
      if (accept_dns_ && opts_.Health)
        opts_.Health.SetUnhealthy(DNSForwardFailing, {{"dns-servers", JoinAddrs(resolvers)}});
      // The caller's own end is reported in preference to the query's, which may come from Close.
      const util::Error ended = ctx.Done() ? ctx.Err() : qctx.Err();
      for (const auto& e : st->errs) {
        if (e.Is(util::ErrDeadlineExceeded()) || e.Is(util::ErrCanceled())) continue;
        Count("dns_query_fwd_error_context_got_error");
        co_return e;
      }
      Count("dns_query_fwd_error_context");
      std::string addrs = "[";
      for (size_t i = 0; i < resolvers.size(); i++) addrs += (i ? " " : "") + resolvers[i].Name.Addr;
      co_return util::Errorf("waiting for response or error from %v: %w", addrs + "]", ended);
    }
    // Every task has reported and none answered, so errs holds one error per resolver; resolvers
    // is not empty, so front() is valid.
    if (st->remaining == 0) {
      qctx.Cancel();
      bool all_refused = true;
      for (const auto& e : st->errs) all_refused = all_refused && e.Is(ErrRefused());
      const util::Error& first = st->errs.front();
      logf_("[v1] %v", first);
      // When every resolver refused, the first refusal's own packet is passed back as the answer.
      if (all_refused) {
        if (const auto* a = AnswerOf(first)) co_return *a;
      }
      // A SERVFAIL packet from the first error is passed back as well; anything else becomes a
      // fresh SERVFAIL built from the query.
      if (first.Is(ErrServerFailure())) {
        if (const auto* a = AnswerOf(first)) co_return *a;
      }
      auto servfail = dm::ErrorResponse(q->packet, dm::RCodeServerFailure);
      if (!servfail) co_return util::Errorf("building servfail response: %v", servfail.error());
      co_return std::move(*servfail);
    }
    // Ends at the next report or when the query's context ends; the loop
    // looks at which.
    if (util::Error ended = co_await st->changed.Wait(&qctx)) continue;
  }
}

asio::awaitable<util::Result<std::vector<uint8_t>>> Forwarder::Send(util::Context ctx, std::shared_ptr<Query> q,
                                                                    dnstype::Resolver rr) {
  if (verbose_) logf_("forwarder.send(%q) ...", rr.Addr);
  if (rr.Addr.starts_with("http://") || rr.Addr.starts_with("https://")) co_return co_await SendDoH(ctx, q, rr);
  if (rr.Addr.starts_with("tls://")) co_return util::Error::New("tls:// resolvers not supported yet");
  auto plain = PlainAddr(rr.Addr);
  if (!plain) co_return util::Errorf("unrecognized resolver type %q", rr.Addr);
  co_return co_await SendRace(ctx, q, *plain);
}

// Applies the client-facing size rules to every upstream answer: TC for an oversized UDP reply,
// then a cap on the EDNS size it advertises.
util::Result<std::vector<uint8_t>> Forwarder::Checked(std::shared_ptr<Query> q, std::vector<uint8_t> answer) {
  CheckResponseSizeAndSetTC(answer, q->packet, q->family);
  dm::ClampEDNSBufferSize(answer, kMaxResponseBytes);
  return answer;
}

// UDP first, then TCP: after 2 s for a client that asked over UDP, at once
// for one that asked over TCP, and at once when UDP fails. A truncated UDP
// answer is a failure only for a TCP client, which the TCP answer suits.
asio::awaitable<util::Result<std::vector<uint8_t>>> Forwarder::SendRace(util::Context ctx, std::shared_ptr<Query> q,
                                                                        AddrPort upstream) {
  // udp and tcp stay empty until their leg reports. tcp_start gates the TCP leg, and resetting it
  // to zero releases a wait that is under way.
  struct State {
    explicit State(asio::any_io_executor ex) : changed(ex), tcp_start(ex) {}
    util::Event changed;
    asio::steady_timer tcp_start;
    std::optional<util::Result<std::vector<uint8_t>>> udp, tcp;
  };
  auto st = std::make_shared<State>(executor_);
  util::Context race = ctx.WithCancel();
  auto self = shared_from_this();
  const bool skip_tcp = opts_.SkipTCPRetry();
  st->tcp_start.expires_after(q->family == "tcp" ? std::chrono::steady_clock::duration::zero()
                                                 : std::chrono::steady_clock::duration(kTCPStartDelay));
  std::function<asio::awaitable<void>()> udp_task = [self, st, q, race, upstream]() -> asio::awaitable<void> {
    auto got = co_await self->SendUDP(race, q, upstream);
    if (got && q->family == "tcp" && dm::IsTruncated(*got)) got = WithAnswer(ErrTruncated(), std::move(*got));
    // A wait already under way ends at once, and a later one does not start.
    if (!got) st->tcp_start.expires_after(std::chrono::steady_clock::duration::zero());
    st->udp = std::move(got);
    st->changed.Set();
  };
  std::function<asio::awaitable<void>()> tcp_task = [self, st, q, race, upstream, skip_tcp]() -> asio::awaitable<void> {
    util::CancelScope scope(race);
    co_await st->tcp_start.async_wait(scope.token());
    // A race cancelled during the wait starts no TCP attempt and leaves tcp empty.
    if (race.Done()) co_return;
    if (skip_tcp) {
      // With retry disabled, the TCP leg reports a failure, so the loop still sees both results
      // and ends.
      st->tcp = util::Result<std::vector<uint8_t>>(util::Error::New("TCP retry disabled"));
    } else {
      st->tcp = co_await self->SendTCP(race, q, upstream);
    }
    st->changed.Set();
  };
  asio::co_spawn(executor_, std::move(udp_task), asio::detached);
  asio::co_spawn(executor_, std::move(tcp_task), asio::detached);

  // Logs only when the TCP leg followed a truncated UDP answer.
  auto log_retry = [&](const util::Result<std::vector<uint8_t>>& tcp) {
    if (!st->udp || *st->udp || !st->udp->error().Is(ErrTruncated())) return;
    if (tcp)
      logf_("forwarder.send(%q): successfully retried via TCP", upstream.String());
    else
      logf_("forwarder.send(%q): could not retry via TCP: %v", upstream.String(), tcp.error());
  };
  for (;;) {
    // A UDP success wins, even when TCP has also succeeded.
    if (st->udp && *st->udp) {
      race.Cancel();
      co_return std::move(*st->udp);
    }
    if (st->tcp && *st->tcp) {
      race.Cancel();
      log_retry(*st->tcp);
      co_return std::move(*st->tcp);
    }
    // Both legs failed: a truncated UDP packet is returned as the answer rather than an error;
    // otherwise the UDP error is returned.
    if (st->udp && st->tcp) {
      race.Cancel();
      log_retry(*st->tcp);
      const util::Error& udp_err = st->udp->error();
      if (udp_err.Is(ErrTruncated())) {
        if (const auto* a = AnswerOf(udp_err)) co_return *a;
      }
      co_return udp_err;
    }
    // The race's context ended first; a UDP failure already in hand is preferred over the
    // context's error.
    if (util::Error err = co_await st->changed.Wait(&race)) {
      race.Cancel();
      if (st->udp && !*st->udp) co_return st->udp->error();
      co_return err;
    }
  }
}

asio::awaitable<util::Result<std::vector<uint8_t>>> Forwarder::SendUDP(util::Context ctx, std::shared_ptr<Query> q,
                                                                       AddrPort upstream) {
  Count("dns_query_fwd_udp");
  DialFunc dial = opts_.Dial;
  auto dialed = co_await dial(ctx, "udp", upstream.String());
  if (!dialed) co_return util::Errorf("ListenPacket failed: %v", dialed.error());
  std::unique_ptr<util::Conn> conn = std::move(*dialed);
  // Closes the connection on every return path.
  struct Closer {
    util::Conn* c;
    ~Closer() { c->Close().IgnoreError(); }
  } closer{conn.get()};
  {
    util::CancelScope scope(ctx);
    auto [ec, n] = co_await asio::async_write(*conn, asio::buffer(q->packet), scope.token());
    if (ec) {
      Count("dns_query_fwd_udp_error_write");
      co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(ec, util::Sprintf("write udp: %s", ec.message()));
    }
  }
  Count("dns_query_fwd_udp_wrote");
  std::vector<uint8_t> buf(4096);
  for (;;) {
    util::CancelScope scope(ctx);
    auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), scope.token());
    if (ec) {
      Count("dns_query_fwd_udp_error_read");
      co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(ec, util::Sprintf("read udp: %s", ec.message()));
    }
    // Datagrams shorter than a header, or with another txid, are skipped, and the read repeats
    // until a match arrives or the context ends.
    if (n < dm::kHeaderLen) {
      if (verbose_) logf_("recv: packet too small (%d bytes)", n);
      continue;
    }
    std::vector<uint8_t> answer(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
    if (util::GetBE16(answer.data()) != q->txid) {
      Count("dns_query_fwd_udp_error_txid");
      continue;
    }
    const uint8_t rcode = dm::RCodeOf(answer);
    // SERVFAIL and REFUSED answers become failures that carry the packet, so Forward can still
    // pass them back to the client.
    if (rcode == dm::RCodeServerFailure) {
      Count("dns_query_fwd_udp_error_server");
      logf_("sendUDP: response code indicating server failure: %d", rcode);
      co_return WithAnswer(ErrServerFailure(), std::move(answer));
    }
    if (rcode == dm::RCodeRefused) {
      Count("dns_query_fwd_udp_error_refused");
      logf_("sendUDP: response code indicating refusal: %d", rcode);
      co_return WithAnswer(ErrRefused(), std::move(answer));
    }
    // A datagram that filled the buffer may have been cut by the system.
    if (n == buf.size()) {
      // The answer is resized to kMaxResponseBytes and flagged TC, so the client sees a possibly
      // incomplete answer marked as truncated.
      answer.resize(kMaxResponseBytes);
      dm::SetTruncated(answer);
      Count("dns_query_fwd_truncated");
    }
    Count("dns_query_fwd_udp_success");
    co_return Checked(q, std::move(answer));
  }
}

asio::awaitable<util::Result<std::vector<uint8_t>>> Forwarder::SendTCP(util::Context parent, std::shared_ptr<Query> q,
                                                                       AddrPort upstream) {
  Count("dns_query_fwd_tcp");
  // The whole TCP exchange, including the dial, is bounded by kTCPTimeout as well as by the race.
  util::Context ctx = parent.WithTimeout(kTCPTimeout);
  DialFunc dial = opts_.Dial;
  // The dial network is tcp4 or tcp6, matching the upstream's address family.
  std::string network = upstream.addr().Is4() ? "tcp4" : "tcp6";
  auto dialed = co_await dial(ctx, network, upstream.String());
  if (!dialed) co_return dialed.error();
  std::unique_ptr<util::Conn> conn = std::move(*dialed);
  struct Closer {
    util::Conn* c;
    ~Closer() { c->Close().IgnoreError(); }
  } closer{conn.get()};
  util::CancelScope scope(ctx);
  // A two-byte big-endian length prefix, then the packet, sent in one write.
  std::vector<uint8_t> framed;
  framed.reserve(2 + q->packet.size());
  framed.push_back(static_cast<uint8_t>(q->packet.size() >> 8));
  framed.push_back(static_cast<uint8_t>(q->packet.size()));
  framed.insert(framed.end(), q->packet.begin(), q->packet.end());
  auto [wec, wn] = co_await asio::async_write(*conn, asio::buffer(framed), scope.token());
  if (wec) {
    Count("dns_query_fwd_tcp_error_write");
    co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(wec, util::Sprintf("write tcp: %s", wec.message()));
  }
  Count("dns_query_fwd_tcp_wrote");
  uint8_t len_buf[2];
  auto [lec, ln] = co_await asio::async_read(*conn, asio::buffer(len_buf), scope.token());
  if (lec) {
    Count("dns_query_fwd_tcp_error_read");
    co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(lec, util::Sprintf("read tcp: %s", lec.message()));
  }
  const size_t len = util::GetBE16(len_buf);
  // A length below the header size fails before the body is read; otherwise exactly len bytes are
  // read.
  if (len < dm::kHeaderLen) co_return util::Errorf("sendTCP: packet too small (%d bytes)", len);
  std::vector<uint8_t> answer(len);
  auto [rec, rn] = co_await asio::async_read(*conn, asio::buffer(answer), scope.token());
  if (rec) {
    Count("dns_query_fwd_tcp_error_read");
    co_return ctx.Done() ? ctx.Err() : util::Error::FromCode(rec, util::Sprintf("read tcp: %s", rec.message()));
  }
  // Unlike UDP, only one answer is read, so a txid mismatch fails the attempt instead of waiting
  // for another.
  if (util::GetBE16(answer.data()) != q->txid) {
    Count("dns_query_fwd_tcp_error_txid");
    co_return ErrTxidMismatch();
  }
  const uint8_t rcode = dm::RCodeOf(answer);
  if (rcode == dm::RCodeServerFailure) {
    Count("dns_query_fwd_tcp_error_server");
    co_return WithAnswer(ErrServerFailure(), std::move(answer));
  }
  if (rcode == dm::RCodeRefused) {
    Count("dns_query_fwd_tcp_error_refused");
    co_return WithAnswer(ErrRefused(), std::move(answer));
  }
  Count("dns_query_fwd_tcp_success");
  co_return Checked(q, std::move(answer));
}

asio::awaitable<util::Result<std::vector<uint8_t>>> Forwarder::SendDoH(util::Context ctx, std::shared_ptr<Query> q,
                                                                       dnstype::Resolver rr) {
  Count("dns_query_fwd_doh");
  DoHRequest req;
  req.URL = rr.Addr;
  req.Query = q->packet;
  if (rr.Addr.starts_with("http://")) {
    req.Dial = opts_.DialPeerAPI ? opts_.DialPeerAPI : opts_.Dial;
  } else {
    req.Dial = opts_.Dial;
    req.TLS = true;
    req.ExtraRootsPEM = opts_.ExtraRootsPEM;
    req.Addrs = PublicDoHAddrs(rr.Addr);
    if (req.Addrs.empty()) req.Addrs = rr.BootstrapResolution;
  }
  auto got = co_await ExchangeDoH(ctx, std::move(req));
  if (!got) co_return got.error();
  // DoH answers pass through the same Checked step as UDP and TCP ones.
  co_return Checked(q, std::move(*got));
}

}  // namespace resolver
