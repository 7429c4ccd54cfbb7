/*
 * Keeps one port mapping of the local UDP port on the gateway, obtained over NAT-PMP, PCP or UPnP,
 * along with recent knowledge of which protocols the gateway answered. Probe sends discovery
 * datagrams and records the answers (times, epochs, public address, UPnP metas), and lingerForSSDP
 * collects late SSDP answers after it. GetCachedMappingOrStartCreatingOne returns a live mapping
 * and spawns createMapping when there is none or renewal is due. createOrGetMapping tries the
 * pxpMapExchange first and UPnP second, and a success is published on the event bus and through
 * onChange. Blocking SOAP calls run on a single worker thread through offLoop, and their results
 * resume on the client's executor.
 */
#include "net/portmapper/portmapper.h"

#include <algorithm>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "net/portmapper/upnp_add.h"
#include "net/portmapper/upnp_soap.h"
#include "util/envknob.h"
#include "util/format.h"
#include "util/metrics.h"

namespace portmapper {

namespace netip = util::netip;
namespace http = boost::beast::http;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

namespace {

// Limits both the probe's read loop and the NAT-PMP/PCP answer window in createOrGetMapping.
constexpr auto kProbeLimit = std::chrono::milliseconds(250);
// Once every protocol is known, reading stops this long after the first answer.
constexpr auto kProbeLinger = std::chrono::milliseconds(50);
// How long a protocol answer counts as recent for recent().
constexpr auto kKnowledgeLife = std::chrono::minutes(10);
// Limits one whole createOrGetMapping run, including UPnP.
constexpr auto kCreateLimit = std::chrono::seconds(5);
// Limits each device-description fetch.
constexpr auto kDescLimit = std::chrono::seconds(1);
// Real descriptions are a few KiB; a bigger one is not read to the end.
constexpr size_t kMaxDescription = 128 * 1024;
// The check runs before the push and uses >, so one probe keeps at most 11 metas.
constexpr size_t kMaxUPnPAnswers = 10;
// The searches ask for answers within 2 s (MX).
constexpr auto kSSDPLinger = std::chrono::milliseconds(2200);

// Adds one to the named counter.
void count(std::string_view name) { util::metrics::GetCounter(name).Add(); }

void countUPnPError(int code) {
  // Negative codes get a "minus" name: -3 becomes portmap_upnp_errors_with_code_minus_3.
  count(code < 0 ? util::Sprintf("portmap_upnp_errors_with_code_minus_%d", -code)
                 : util::Sprintf("portmap_upnp_errors_with_code_%d", code));
}

// The UPnP library blocks: its calls run on one worker thread of their own,
// which lives as long as the process.
asio::thread_pool& worker() {
  // Allocated once and not deleted, so no destructor joins it at exit; one thread means SOAP calls
  // run one at a time.
  static auto* pool = new asio::thread_pool(1);
  return *pool;
}

// Runs `f` on the worker; the caller resumes on its own loop with the result.
template <class F>
asio::awaitable<std::invoke_result_t<F>> offLoop(F f) {
  using R = std::invoke_result_t<F>;
  // Captures the caller's executor so the result can be sent back to it.
  auto loop = co_await asio::this_coro::executor;
  // Adapts the call into an awaitable whose completion signature carries the result R.
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [loop](auto handler, F fn) {
        asio::post(worker(), [fn = std::move(fn), handler = std::move(handler),
                              work = asio::make_work_guard(loop)]() mutable {
          R result = fn();
          // Posting the handler back means the coroutine resumes on its own loop, not on the
          // worker thread.
          asio::post(work.get_executor(), [handler = std::move(handler), result = std::move(result)]() mutable {
            std::move(handler)(std::move(result));
          });
        });
      },
      asio::use_awaitable, std::move(f));
}

udp::endpoint toUDP(const netip::AddrPort& ap) {
  // IPv4 only; callers pass only gateways already checked with Is4.
  return udp::endpoint(asio::ip::address_v4(ap.addr().As4()), ap.port());
}
netip::AddrPort fromUDP(const udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return netip::AddrPort(netip::Addr::V4(a.to_v4().to_bytes()), ep.port());
  // Unmapping lets an IPv4-mapped source compare equal to the IPv4 gateway.
  return netip::AddrPort(netip::Addr::V6(a.to_v6().to_bytes()).Unmap(), ep.port());
}

util::Error noMapping(const util::Error& cause) {
  // Keeps the cause's text in the message and attaches NoMappingError so IsNoMappingError
  // recognises the failure.
  return util::Error::WithDetail("no NAT mapping available: " + cause.Message(), NoMappingError{}, cause);
}

// Binds an ephemeral IPv4 port; a failure to open or bind becomes the result's error.
util::Result<udp::socket> openUDP4(asio::any_io_executor ex) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (!ec) s.bind(udp::endpoint(udp::v4(), 0), ec);
  if (ec) return util::Error::FromCode(ec);
  return s;
}

// Fetches a device description over plain HTTP, at most kMaxDescription.
asio::awaitable<util::Result<std::string>> fetchDescription(util::Context ctx, const UPnPLocation& loc) {
  // Connects to the literal IPv4 host and port that ParseUPnPLocation accepted.
  tcp::socket sock(ctx.executor());
  // The scope cancels the connect, write and read when ctx ends, which is how kDescLimit applies.
  util::CancelScope scope(ctx);
  auto [cerr] = co_await sock.async_connect(
      tcp::endpoint(asio::ip::address_v4(loc.Host.addr().As4()), loc.Host.port()), scope.token());
  if (cerr) co_return util::Error::FromCode(cerr, "fetching " + loc.URL());
  http::request<http::empty_body> req(http::verb::get, loc.Target, 11);
  req.set(http::field::host, loc.Host.String());
  // Asks the server to close the connection after the response.
  req.set(http::field::connection, "close");
  auto [werr, wn] = co_await http::async_write(sock, req, scope.token());
  if (werr) co_return util::Error::FromCode(werr, "fetching " + loc.URL());
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // A body or header larger than its limit ends the read with an error, reported like any other
  // read failure.
  parser.body_limit(kMaxDescription);
  parser.header_limit(16 * 1024);
  auto [rerr, rn] = co_await http::async_read(sock, buf, parser, scope.token());
  if (rerr) co_return util::Error::FromCode(rerr, "fetching " + loc.URL());
  // Any status other than 200 is an error, even if a body arrived.
  if (parser.get().result_int() != 200) {
    co_return util::Errorf("fetching %s: status %d", loc.URL(), parser.get().result_int());
  }
  co_return std::move(parser.get().body());
}

}  // namespace

const util::Error& ErrDisabled() {
  // Created once; each call returns the same object.
  static const util::Error e = util::Error::New("port mapping is disabled");
  return e;
}
const util::Error& ErrGatewayRange() {
  static const util::Error e = util::Error::New("skipping portmap; gateway range likely lacks support");
  return e;
}
const util::Error& ErrGatewayIPv6() {
  static const util::Error e = util::Error::New("skipping portmap; no IPv6 support for portmapping");
  return e;
}
bool IsNoMappingError(const util::Error& e) { return e.As<NoMappingError>() != nullptr; }

Client::Client(asio::any_io_executor executor, util::Logf logf, DebugKnobs debug)
    : executor_(executor),
      logf_(std::move(logf)),
      debug_(std::move(debug)),
      ctx_(util::Context::Background(executor).WithCancel()) {}

// Cancelling ctx_ ends every context derived from it, including creation and linger timeouts.
Client::~Client() { ctx_.Cancel(); }

util::Result<std::shared_ptr<Client>> Client::New(asio::any_io_executor executor, std::shared_ptr<eventbus::Bus> bus,
                                                  util::Logf logf, netmon::Monitor* netMon, DebugKnobs debug,
                                                  std::function<void()> onChange) {
  // The closure below keeps the raw netMon pointer, so the monitor must outlive the client.
  if (!bus) return util::Error::New("nil EventBus");
  if (!netMon) return util::Error::New("nil NetMon");
  std::shared_ptr<Client> c(new Client(executor, std::move(logf), std::move(debug)));
  c->onChange_ = std::move(onChange);
  c->ipAndGateway_ = [netMon] { return netMon->GatewayAndSelfIP(); };
  c->pubClient_ = bus->Client("portmapper");
  c->updates_ = c->pubClient_->Publish<Mapping>();
  return c;
}

bool Client::disableAll() const {
  // The environment is read once per process; later changes are ignored.
  static const bool env = util::EnvBool("LX_DISABLE_PORTMAPPER");
  return env || disabled(debug_.DisableAll);
}

bool Client::upnpDisabled() const {
  static const bool env = util::EnvBool("LX_DISABLE_UPNP");
  return env || disabled(debug_.DisableUPnPFunc);
}

bool Client::recent(std::optional<Clock::time_point> t) const {
  // Knowledge that was never recorded does not count as recent.
  return t && Clock::now() - *t < kKnowledgeLife;
}

std::optional<netmon::GatewayAndSelf> Client::gatewayAndSelfIP() {
  auto gs = ipAndGateway_ ? ipAndGateway_() : std::nullopt;
  if (!gs) return std::nullopt;
  // A new gateway or self address makes the old mapping and probe knowledge wrong, so both are
  // dropped and the mapping released before the new pair is returned.
  if (gs->Gateway != lastGW_ || gs->Self != lastMyIP_) {
    lastGW_ = gs->Gateway;
    lastMyIP_ = gs->Self;
    invalidateMappings(true);
  }
  return gs;
}

bool Client::HaveMapping() const { return mapping_ && Clock::now() < mapping_->GoodUntil; }

void Client::SetLocalPort(uint16_t port) {
  // Setting the same port again keeps the mapping.
  if (port == localPort_) return;
  localPort_ = port;
  invalidateMappings(true);
}

// Forgets everything without sending a release.
void Client::NoteNetworkDown() { invalidateMappings(false); }

void Client::Close() {
  if (closed_) return;
  // closed_ is set before invalidating so that a UPnP release runs synchronously.
  closed_ = true;
  invalidateMappings(true);
  ctx_.Cancel();
  if (pubClient_) pubClient_->Close();
}

// Clears the mapping and all probe knowledge; with release set, the mapping is first removed on
// the gateway.
void Client::invalidateMappings(bool release) {
  if (release && mapping_) releaseMapping(*mapping_);
  mapping_.reset();
  pmpPubIP_ = {};
  pmpPubIPTime_.reset();
  pmpLastEpoch_ = 0;
  pcpSawTime_.reset();
  pcpLastEpoch_ = 0;
  uPnPSawTime_.reset();
  uPnPMetas_.clear();
}

void Client::releaseMapping(const PortMapping& m) {
  if (m.Type == MappingType::UPnP) {
    if (closed_) {
      // Shutting down: the release must be done before the process goes.
      soap::DeletePortMapping(m.Service, m.External.port());
    } else {
      // Copies the service and port into the task, so the release does not depend on the mapping
      // after it is reset.
      asio::post(worker(), [svc = m.Service, port = m.External.port()] { soap::DeletePortMapping(svc, port); });
    }
    return;
  }
  // A NAT-PMP/PCP release is a single datagram; failing to open the socket or to send is ignored,
  // and no answer is awaited.
  auto sock = openUDP4(executor_);
  if (!sock) return;
  boost::system::error_code ec;
  // The mapping's internal address is used as this node's address.
  const auto req = ReleaseRequest(m, m.Internal.addr());
  sock->send_to(asio::buffer(req), toUDP(m.Gateway), 0, ec);
}

std::optional<netip::AddrPort> Client::GetCachedMappingOrStartCreatingOne() {
  if (closed_) return std::nullopt;
  const auto now = Clock::now();
  if (mapping_ && now < mapping_->GoodUntil) {
    // A live mapping is returned even while a renewal starts in the background.
    if (now >= mapping_->RenewAfter) startCreate();
    return mapping_->External;
  }
  // With no live mapping the caller gets nothing now and must ask again after creation finishes.
  startCreate();
  return std::nullopt;
}

void Client::startCreate() {
  // At most one creation runs at a time.
  if (runningCreate_) return;
  runningCreate_ = true;
  // shared_from_this keeps the client alive for the coroutine, which needs the client to be owned
  // by a shared_ptr, as New does.
  asio::co_spawn(executor_, createMapping(shared_from_this()), asio::detached);
}

asio::awaitable<void> Client::createMapping(std::shared_ptr<Client> self) {
  auto r = co_await self->createOrGetMapping(self->ctx_.WithTimeout(kCreateLimit));
  // Cleared on success and on failure alike, so a later call can start again.
  self->runningCreate_ = false;
  if (!r) {
    // NoMappingError is an expected outcome and is not logged.
    if (!IsNoMappingError(r.error())) self->logf_("createOrGetMapping: %v", r.error());
    co_return;
  }
  // A run that only returned the cached mapping publishes it again too.
  if (self->mapping_) self->publish(*self->mapping_);
}

void Client::publish(const PortMapping& m) {
  // Remaining lifetime is added to wall-clock now: with 90 minutes left, the published expiry is
  // now plus 5.4e12 ns.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(m.GoodUntil - Clock::now());
  logf_("mapping: %s", m.MappingDebug(Clock::now(), util::Time::Now().Unix()));
  updates_->Publish(Mapping{m.External, ToString(m.Type), util::Time::FromUnixNano(util::Time::Now().UnixNano() +
                                                                                  left.count())});
  // Posted rather than called, so the callback runs after publish returns.
  if (onChange_) asio::post(executor_, onChange_);
}

asio::awaitable<util::Result<ProbeResult>> Client::Probe(util::Context ctx) {
  if (disableAll()) co_return ErrDisabled();
  auto gs = gatewayAndSelfIP();
  if (!gs) co_return ErrGatewayRange();
  if (!gs->Gateway.Is4()) co_return ErrGatewayIPv6();
  auto sock = openUDP4(executor_);
  if (!sock) {
    logf_("ProbePCP: %v", sock.error());
    co_return sock.error();
  }
  // Both the read loop and the socket cancellation below follow this 250 ms limit.
  const auto probeCtx = ctx.WithTimeout(kProbeLimit);
  // Cancelling the socket when the limit passes is what ends a pending receive.
  auto closer = probeCtx.OnDone([s = &*sock] {
    boost::system::error_code ignored;
    s->cancel(ignored);
  });
  ProbeResult res;
  auto send = [&](const std::vector<uint8_t>& b, const netip::AddrPort& to) {
    boost::system::error_code ec;
    sock->send_to(asio::buffer(b), toUDP(to), 0, ec);
  };
  // NAT-PMP and PCP share one gateway port.
  const netip::AddrPort pxp(gs->Gateway, pxpPort());
  // A protocol heard recently counts as present without sending anything.
  if (recent(pmpPubIPTime_)) {
    res.PMP = true;
  } else if (!disabled(debug_.DisablePMPFunc)) {
    count("portmap_pmp_sent");
    send(BuildPMPPublicAddrRequest(), pxp);
  }
  if (recent(pcpSawTime_)) {
    res.PCP = true;
  } else if (!disabled(debug_.DisablePCPFunc)) {
    count("portmap_pcp_sent");
    send(BuildPCPAnnounceRequest(gs->Self), pxp);
  }
  bool searched = false;
  if (recent(uPnPSawTime_)) {
    res.UPnP = true;
  } else if (!upnpDisabled()) {
    searched = true;
    count("portmap_upnp_sent");
    const netip::AddrPort multicast(*netip::Addr::Parse(kSSDPMulticast), upnpPort());
    // One unicast search to the gateway and two multicast searches, one for all devices and one
    // for gateway devices.
    send(BuildSSDPSearch(kSTAll), netip::AddrPort(gs->Gateway, upnpPort()));
    send(BuildSSDPSearch(kSTAll), multicast);
    send(BuildSSDPSearch(kSTIGD1), multicast);
  }

  std::vector<uint8_t> buf(1500);
  std::vector<UPnPDiscoResponse> metas;
  bool pcpHeard = false;
  std::optional<Clock::time_point> firstAnswer;
  util::Context readCtx = probeCtx;
  for (;;) {
    // Once every protocol is known and an answer has arrived, the deadline moves to 50 ms after
    // the first answer if that is sooner: a first answer at 30 ms cuts 250 ms to 80 ms.
    if (firstAnswer && pcpHeard && res.PMP && res.UPnP && readCtx.Deadline() > *firstAnswer + kProbeLinger) {
      readCtx = probeCtx.WithDeadline(*firstAnswer + kProbeLinger);
    }
    util::CancelScope scope(readCtx);
    udp::endpoint from;
    auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, scope.token());
    // Cancellation comes from the time limit or the caller's context, and both end the probe
    // normally; other errors fail it.
    if (ec == asio::error::operation_aborted) break;  // the time limit: not an error
    if (ec) co_return util::Error::FromCode(ec);
    if (!firstAnswer) firstAnswer = Clock::now();
    handleProbeAnswer(fromUDP(from), std::span(buf.data(), n), *gs, res, pcpHeard, metas);
  }
  // createOrGetMapping uses this time to skip NAT-PMP/PCP right after a probe that heard neither.
  lastProbe_ = Clock::now();
  keepUPnPMetas(std::move(metas));
  // Gateways delay their SSDP answers by up to the search's MX seconds, most
  // of them past the probe's limit: the socket keeps listening for them.
  if (searched && !ctx.Done()) {
    // The socket is moved into the linger coroutine, so it keeps its port and late SSDP answers
    // still reach it.
    asio::co_spawn(executor_, lingerForSSDP(shared_from_this(), std::move(*sock), *gs), asio::detached);
  }
  co_return res;
}

void Client::keepUPnPMetas(std::vector<UPnPDiscoResponse> metas) {
  // An empty batch leaves the previous metas and their time unchanged.
  if (metas.empty()) return;
  metas = NormalizeUPnPMetas(std::move(metas));
  // The time is refreshed even when the metas are unchanged; only a change is logged and stored.
  uPnPSawTime_ = Clock::now();
  if (metas == uPnPMetas_) return;
  std::string s;
  for (const auto& m : metas) s += (s.empty() ? "" : " ") + m.String();
  logf_("UPnP meta changed: [%s]", s);
  count("portmap_upnp_updated_meta");
  uPnPMetas_ = std::move(metas);
}

asio::awaitable<void> Client::lingerForSSDP(std::shared_ptr<Client> self, udp::socket sock,
                                            netmon::GatewayAndSelf gs) {
  // Derived from ctx_, so Close or destruction ends the linger early.
  const auto ctx = self->ctx_.WithTimeout(kSSDPLinger);
  std::vector<uint8_t> buf(1500);
  std::vector<UPnPDiscoResponse> metas;
  ProbeResult res;
  bool pcpHeard = false;
  for (;;) {
    util::CancelScope scope(ctx);
    udp::endpoint from;
    auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, scope.token());
    // Any error, including the timeout, ends the linger.
    if (ec) break;
    const auto src = fromUDP(from);
    // NAT-PMP/PCP answers belong to the probe that is over.
    if (src.port() == self->pxpPort()) continue;
    self->handleProbeAnswer(src, std::span(buf.data(), n), gs, res, pcpHeard, metas);
  }
  // A closed client records nothing.
  if (self->closed_ || metas.empty()) co_return;
  const bool had = !self->uPnPMetas_.empty();
  // Merged with the stored metas so late answers add to the known set; normalizing removes
  // duplicates.
  for (const auto& m : self->uPnPMetas_) metas.push_back(m);
  self->keepUPnPMetas(std::move(metas));
  // The gateway was not known to speak UPnP when the last creation ran.
  if (!had && !self->mapping_) self->startCreate();
}

void Client::handleProbeAnswer(const netip::AddrPort& src, std::span<const uint8_t> pkt,
                               const netmon::GatewayAndSelf& gs, ProbeResult& res, bool& pcpHeard,
                               std::vector<UPnPDiscoResponse>& metas) {
  const uint16_t port = src.port();
  // A datagram counts as UPnP if it comes from the SSDP port, or from any port other than the
  // NAT-PMP/PCP one, and mentions a gateway device.
  bool isUPnP = port == upnpPort() && MentionsIGD(pkt);
  if (!isUPnP && port != upnpPort() && port != pxpPort() && MentionsIGD(pkt)) {
    logf_("UPnP discovery response from non-UPnP port %d", port);
    count("portmap_upnp_response_alternate_port");
    isUPnP = true;
  }
  if (isUPnP) {
    count("portmap_upnp_response");
    // A UPnP answer from another host is only logged and is still used; the location is later
    // repointed at the gateway.
    if (src.addr() != gs.Gateway) {
      logf_("UPnP discovery response from %v, but gateway IP is %v", src.addr(), gs.Gateway);
    }
    auto meta = ParseSSDPResponse(pkt);
    if (!meta) {
      logf_("unrecognized UPnP discovery response; ignoring: %v", meta.error());
      count("portmap_upnp_parse_err");
      return;
    }
    count("portmap_upnp_ok");
    res.UPnP = true;
    if (metas.size() > kMaxUPnPAnswers) {
      logf_("too many UPnP responses: skipping");
      return;
    }
    metas.push_back(std::move(*meta));
    return;
  }
  // Datagrams from any other port are ignored.
  if (port != pxpPort()) return;
  // Only the gateway speaks for the gateway.
  if (src.addr() != gs.Gateway) return;
  count("portmap_pxp_response");
  // PCP parsing is tried first; whatever it rejects falls through to NAT-PMP parsing.
  if (auto pcp = ParsePCPResponse(pkt)) {
    if (pcp->OpCode != (kPCPOpReply | kPCPOpAnnounce)) {
      count("portmap_pcp_unhandled_response_code");
      logf_("unexpected PCP probe response: %v", pcp->String());
      return;
    }
    // Set for any announce answer, refusals included, while res.PCP becomes true only for OK.
    pcpHeard = true;
    // An epoch smaller than the stored mapping's drops that mapping without a release, so the next
    // call creates a new one.
    if (mapping_ && mapping_->Type == MappingType::PCP && mapping_->Epoch > pcp->Epoch) {
      logf_("invalidating PCP mappings since returned epoch %d < stored epoch %d", pcp->Epoch, mapping_->Epoch);
      mapping_.reset();
    }
    switch (pcp->ResultCode) {
      case PCPResultCode::OK:
        if (debug_.VerboseLogs) logf_("[v1] Got PCP response: epoch: %v", pcp->Epoch);
        count("portmap_pcp_ok");
        res.PCP = true;
        pcpSawTime_ = Clock::now();
        pcpLastEpoch_ = pcp->Epoch;
        break;
      case PCPResultCode::NotAuthorized: count("portmap_pcp_not_authorized"); break;
      case PCPResultCode::AddressMismatch: count("portmap_pcp_address_mismatch"); break;
      default:
        count("portmap_pcp_unhandled_response_code");
        logf_("unexpected PCP probe response: %v", pcp->String());
    }
    return;
  }
  auto pmp = ParsePMPResponse(pkt);
  if (!pmp) return;
  if (pmp->OpCode != (kPMPOpReply | kPMPOpMapPublicAddr)) {
    count("portmap_pmp_unhandled_opcode");
    logf_("unexpected PMP probe response opcode: %v", pmp->String());
    return;
  }
  switch (pmp->ResultCode) {
    case PMPResultCode::OK:
      if (debug_.VerboseLogs) logf_("[v1] Got PMP response; IP: %v, epoch: %v", pmp->PublicAddr, pmp->SecondsSinceEpoch);
      count("portmap_pmp_ok");
      res.PMP = true;
      // The same epoch rule for NAT-PMP, applied only to OK answers.
      if (mapping_ && mapping_->Type == MappingType::PMP && mapping_->Epoch > pmp->SecondsSinceEpoch) {
        logf_("invalidating PMP mappings since returned epoch %d < stored epoch %d", pmp->SecondsSinceEpoch,
              mapping_->Epoch);
        mapping_.reset();
      }
      // The cached address lets a later NAT-PMP exchange send only the mapping request.
      pmpPubIP_ = pmp->PublicAddr;
      pmpPubIPTime_ = Clock::now();
      pmpLastEpoch_ = pmp->SecondsSinceEpoch;
      break;
    case PMPResultCode::NotAuthorized:
    case PMPResultCode::NetworkFailure:
    case PMPResultCode::OutOfResources:
      count(pmp->ResultCode == PMPResultCode::NotAuthorized    ? "portmap_pmp_not_authorized"
            : pmp->ResultCode == PMPResultCode::NetworkFailure ? "portmap_pmp_network_failure"
                                                               : "portmap_pmp_out_of_resources");
      logf_("PMP probe failed due result code: %v", pmp->String());
      break;
    default:
      count("portmap_pmp_unhandled_response_code");
      logf_("unexpected PMP probe response: %v", pmp->String());
  }
}

asio::awaitable<util::Result<netip::AddrPort>> Client::createOrGetMapping(util::Context ctx) {
  if (disableAll()) co_return noMapping(ErrDisabled());
  const bool noPMP = disabled(debug_.DisablePMPFunc), noPCP = disabled(debug_.DisablePCPFunc);
  // With every protocol disabled the cause is empty.
  if (noPMP && noPCP && upnpDisabled()) co_return noMapping({});
  auto gs = gatewayAndSelfIP();
  if (!gs) co_return noMapping(ErrGatewayRange());
  if (!gs->Gateway.Is4()) co_return noMapping(ErrGatewayIPv6());
  const uint16_t localPort = localPort_;
  if (localPort == 0) co_return noMapping(util::Error::New("no local port to map"));
  // A mapping not yet due for renewal is returned without any traffic.
  if (mapping_ && Clock::now() < mapping_->RenewAfter) co_return mapping_->External;
  // On renewal the current external port is asked for again; otherwise 0 asks for any port.
  const uint16_t prevPort = mapping_ ? mapping_->External.port() : 0;

  util::Error pxpErr;
  // A probe within the last 5 s that heard neither NAT-PMP nor PCP sends creation straight to
  // UPnP.
  const bool probedWithoutPxP = lastProbe_ && Clock::now() - *lastProbe_ < std::chrono::seconds(5) &&
                                !recent(pmpPubIPTime_) && !recent(pcpSawTime_);
  if (!(noPMP && noPCP) && !probedWithoutPxP) {
    pxpMapExchange::Params p;
    // PCP is used when NAT-PMP is disabled, or when only PCP answered recently; if both or neither
    // answered, NAT-PMP is used.
    p.UsePCP = !noPCP && (noPMP || (!recent(pmpPubIPTime_) && recent(pcpSawTime_)));
    p.Gateway = netip::AddrPort(gs->Gateway, pxpPort());
    p.MyIP = gs->Self;
    p.LocalPort = localPort;
    p.PrevPort = prevPort;
    if (mapping_ && mapping_->Type == MappingType::PCP) {
      // A PCP renewal keeps the stored nonce; any other case draws a fresh random one.
      p.Nonce = mapping_->Nonce;
    } else {
      std::random_device rd;
      for (auto& b : p.Nonce) b = static_cast<uint8_t>(rd());
    }
    if (recent(pmpPubIPTime_)) p.KnownPublicIP = pmpPubIP_;
    pxpMapExchange ex(p, logf_);
    auto sock = openUDP4(executor_);
    if (!sock) co_return noMapping(sock.error());
    for (const auto& req : ex.Requests()) {
      boost::system::error_code ec;
      sock->send_to(asio::buffer(req), toUDP(p.Gateway), 0, ec);
    }
    // The window is set once, so 250 ms covers all reads together, not each one.
    const auto readCtx = ctx.WithTimeout(kProbeLimit);
    std::vector<uint8_t> buf(1500);
    for (;;) {
      util::CancelScope scope(readCtx);
      udp::endpoint from;
      auto [ec, n] = co_await sock->async_receive_from(asio::buffer(buf), from, scope.token());
      if (ec) {
        // If the caller's context ended, its error is returned without trying UPnP; a plain
        // timeout moves on to UPnP.
        if (ctx.Done()) co_return ctx.Err();
        pxpErr = util::Errorf("no NAT-PMP or PCP answer: %v", ec.message());
        break;
      }
      const auto step = ex.Receive(fromUDP(from), std::span(buf.data(), n), Clock::now());
      // An explicit refusal from the gateway returns without trying UPnP.
      if (step == pxpMapExchange::Step::Failed) co_return noMapping(ex.Err());
      if (step == pxpMapExchange::Step::Mapped) {
        mapping_ = ex.Result();
        co_return mapping_->External;
      }
    }
  }
  auto up = co_await getUPnPPortMapping(ctx, *gs, prevPort);
  if (up) co_return *up;
  // When both paths failed, both causes are joined.
  co_return noMapping(pxpErr ? util::Error::Join({pxpErr, up.error()}) : up.error());
}

asio::awaitable<util::Result<netip::AddrPort>> Client::getUPnPPortMapping(util::Context ctx,
                                                                          const netmon::GatewayAndSelf& gs,
                                                                          uint16_t prevPort) {
  if (upnpDisabled()) co_return util::Error::New("UPnP is disabled");
  std::vector<util::Error> errs;
  // A failure is recorded and the loop goes on; a success replaces mapping_.
  auto use = [&](util::Result<PortMapping> m) -> std::optional<netip::AddrPort> {
    if (!m) {
      errs.push_back(m.error());
      return std::nullopt;
    }
    mapping_ = std::move(*m);
    return mapping_->External;
  };
  if (mapping_ && mapping_->Type == MappingType::UPnP) {
    // Copied because mapping_ can be reset by other code during the await.
    const UPnPDevice dev = mapping_->Device;
    if (auto ep = use(co_await tryUPnPDevice(ctx, dev, gs, prevPort))) co_return *ep;
  }
  // Copied for the same reason: keepUPnPMetas can replace the list while a fetch is awaited.
  const auto metas = uPnPMetas_;
  for (const auto& meta : metas) {
    auto loc = ParseUPnPLocation(meta.Location);
    if (!loc) {
      errs.push_back(loc.error());
      continue;
    }
    if (loc->Host.addr() != gs.Gateway) {
      logf_("UPnP discovered root %q does not match gateway IP %v; repointing at gateway which is assumed to be "
            "floating",
            meta.Location, gs.Gateway);
      // Keeps the advertised port but sends the request to the gateway address.
      loc->Host = netip::AddrPort(gs.Gateway, loc->Host.port());
    }
    auto body = co_await fetchDescription(ctx.WithTimeout(kDescLimit), *loc);
    if (!body) {
      errs.push_back(body.error());
      continue;
    }
    auto dev = ParseDeviceDescription(*body, *loc);
    if (!dev) {
      errs.push_back(util::Errorf("%s: %w", loc->URL(), dev.error()));
      continue;
    }
    if (auto ep = use(co_await tryUPnPDevice(ctx, *dev, gs, prevPort))) co_return *ep;
  }
  // No metas and no stored UPnP mapping gives this error.
  if (errs.empty()) co_return util::Error::New("no UPnP gateway found");
  co_return util::Error::Join(errs);
}

asio::awaitable<util::Result<PortMapping>> Client::tryUPnPDevice(util::Context ctx, const UPnPDevice& dev,
                                                                 const netmon::GatewayAndSelf& gs, uint16_t prevPort) {
  int legacy = 0;
  std::vector<UPnPService> services;
  // WANServices gives the best service first, and the filter keeps that order.
  for (auto& s : WANServices(dev, &legacy)) {
    // A control URL elsewhere than on the gateway would send this node's
    // requests to whoever answered discovery.
    auto loc = ParseUPnPLocation(s.ControlURL);
    if (!loc || loc->Host.addr() != gs.Gateway) {
      logf_("ignoring UPnP control URL %q: not on the gateway %v", s.ControlURL, gs.Gateway);
      continue;
    }
    services.push_back(std::move(s));
  }
  if (legacy) util::metrics::GetCounter("portmap_upnp_select_legacy").Add(legacy);
  if (services.empty()) {
    if (debug_.VerboseLogs) {
      for (const auto& s : dev.Services) logf_("[v1] unsupported UPnP service %q at %q", s.ServiceType, s.ControlURL);
    }
    co_return util::Error::New("no supported UPnP clients");
  }
  // The service, and the external address when the choice read it.
  UPnPService chosen = services.front();
  netip::Addr extIP;
  std::string method = "single";
  if (services.size() == 1) {
    count("portmap_upnp_select_single");
  } else {
    count("portmap_upnp_select_multiple");
    struct probed {
      UPnPService svc;
      bool connected = false;
      netip::Addr ip;
    };
    // Named, not a temporary of the co_await expression: g++ 12 destroys
    // those twice.
    auto probeAll = [services] {
      std::vector<probed> out;
      for (const auto& s : services) {
        probed p;
        p.svc = s;
        std::string st, ip;
        // A service counts as connected only when GetStatusInfo returns 0 and the status is
        // "Connected" or "Up".
        p.connected = soap::GetStatusInfo(s, &st) == 0 && (st == "Connected" || st == "Up");
        if (p.connected && soap::GetExternalIPAddress(s, &ip) == 0) {
          if (auto a = netip::Addr::Parse(ip)) p.ip = *a;
        }
        out.push_back(std::move(p));
      }
      return out;
    };
    auto all = co_await offLoop(std::move(probeAll));
    // The caller may have given up while the worker ran.
    if (ctx.Done()) co_return ctx.Err();
    auto pick = [&](auto pred) { return std::find_if(all.begin(), all.end(), pred); };
    // Preference order: connected with a public address, connected with any address, connected at
    // all; if none, the first service is kept with method "none".
    if (auto it = pick([](const probed& p) { return p.connected && p.ip.IsValid() && !p.ip.IsPrivate(); });
        it != all.end()) {
      chosen = it->svc, extIP = it->ip, method = "ext-public";
    } else if (auto it2 = pick([](const probed& p) { return p.connected && p.ip.IsValid(); }); it2 != all.end()) {
      chosen = it2->svc, extIP = it2->ip, method = "ext-private";
    } else if (auto it3 = pick([](const probed& p) { return p.connected; }); it3 != all.end()) {
      chosen = it3->svc, method = "up";
    } else {
      method = "none";
    }
    count("portmap_upnp_select_" + std::string(method == "ext-public"    ? "external_public"
                                               : method == "ext-private" ? "external_private"
                                                                         : method));
  }
  logf_("saw UPnP type %v at %v; %v (%v), method=%s", chosen.ServiceType, dev.DescURL, dev.FriendlyName,
        dev.Manufacturer, method);

  // One generator per thread, seeded once.
  static thread_local std::mt19937 rng{std::random_device{}()};
  const uint16_t port = UPnPSuggestedPort(prevPort, rng);
  struct added {
    int ipErr = 0;
    std::string ip;
    UPnPAddResult add;
    uint16_t got = 0;
  };
  const bool needIP = !extIP.IsValid();
  const uint16_t localPort = localPort_;
  const std::string client = gs.Self.String();
  // Captures by value because it runs on the worker thread; got receives the external port the
  // gateway granted.
  auto addMapping = [chosen, needIP, port, localPort, client] {
    added a;
    // The address is asked for only when the choice did not already read it, and a failure skips
    // the add.
    if (needIP) a.ipErr = soap::GetExternalIPAddress(chosen, &a.ip);
    if (a.ipErr != 0) return a;
    a.add = AddWithLeaseFallback(
        [&](uint32_t lease) { return soap::AddPortMapping(chosen, port, localPort, client, lease, &a.got); });
    return a;
  };
  auto r = co_await offLoop(std::move(addMapping));
  if (ctx.Done()) co_return ctx.Err();
  if (needIP) {
    if (r.ipErr != 0) {
      countUPnPError(r.ipErr);
      co_return util::Errorf("UPnP GetExternalIPAddress: %s", soap::ErrorText(r.ipErr));
    }
    auto a = netip::Addr::Parse(r.ip);
    // An unparsable or unspecified address from the gateway fails the mapping.
    if (!a || a->IsUnspecified()) co_return util::Errorf("UPnP returned unspecified external IP %v", r.ip);
    extIP = *a;
  }
  // Also covers an address learned while choosing the service.
  if (extIP.IsUnspecified()) co_return util::Errorf("UPnP returned unspecified external IP %v", extIP);
  if (extIP.IsLoopback()) co_return util::Errorf("UPnP returned loopback external IP %v", extIP);
  // A retried first code is counted even when the retry succeeded.
  if (r.add.retriedFor != 0) countUPnPError(r.add.retriedFor);
  if (r.add.rc != 0) {
    countUPnPError(r.add.rc);
    co_return util::Errorf("UPnP AddPortMapping: %s", soap::ErrorText(r.add.rc));
  }
  PortMapping m;
  m.Type = MappingType::UPnP;
  // UPnP mappings store port 0 for the gateway.
  m.Gateway = netip::AddrPort(gs.Gateway, 0);
  m.External = netip::AddrPort(extIP, r.got);
  m.Internal = netip::AddrPort(gs.Self, localPort);
  const auto now = Clock::now();
  // The lifetimes are fixed at 2 h and 1 h whatever lease the gateway granted.
  m.GoodUntil = now + std::chrono::hours(2);
  m.RenewAfter = now + std::chrono::hours(1);
  m.Device = dev;
  m.Service = chosen;
  co_return m;
}

}  // namespace portmapper
