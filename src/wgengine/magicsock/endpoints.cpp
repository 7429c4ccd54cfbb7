// This node's own endpoints: the addresses at which peers might reach it,
// recomputed on request (ReSTUN) and periodically while there is traffic, and
// handed to the endpoints callback (and so to the control server) when they
// change: the public endpoints the network check saw, those of further
// endpoint sources (port mapping), the local interface addresses and the
// configured ones. The network check's report also chooses the home region
// and becomes the NetInfo the control server is told.
#include <algorithm>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "net/netmon/monitor.h"
#include "util/format.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/envknob.h"
#include "wgengine/magicsock/counters.h"
#include "wgengine/magicsock/magicsock.h"

namespace magicsock {

namespace {

// Periodic re-checks wait a random 20 s up to, not including, 26 s; none is scheduled once the
// idle function reports more than 45 s.
constexpr std::chrono::seconds kPeriodicReSTUNMin{20};
constexpr std::chrono::seconds kPeriodicReSTUNMax{26};
constexpr std::chrono::seconds kReSTUNIdleLimit{45};

std::string endpointsText(const std::vector<lantcfg::Endpoint>& eps) {
  std::string s;
  for (const auto& e : eps) s += (s.empty() ? "" : ", ") + e.Addr.String() + " (" + lantcfg::ToString(e.Type) + ")";
  return s;
}

// Equal in order, or the same endpoints in another order.
bool sameEndpoints(const std::vector<lantcfg::Endpoint>& a, const std::vector<lantcfg::Endpoint>& b) {
  // Sizes first, then an identical order short-cuts; otherwise each entry is searched for in the
  // other list, so a mere reordering counts as unchanged.
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  return std::all_of(a.begin(), a.end(), [&](const auto& e) { return std::find(b.begin(), b.end(), e) != b.end(); }) &&
         std::all_of(b.begin(), b.end(), [&](const auto& e) { return std::find(a.begin(), a.end(), e) != a.end(); });
}

// Skips an address and port already listed under any type, so the first source to report it fixes
// its type.
void addOnce(std::vector<lantcfg::Endpoint>& eps, const netip::AddrPort& ap, lantcfg::EndpointType t) {
  if (std::none_of(eps.begin(), eps.end(), [&](const auto& e) { return e.Addr == ap; })) eps.push_back({ap, t});
}

}  // namespace

void Conn::SetStaticEndpoints(std::vector<netip::AddrPort> eps) {
  if (eps == staticEndpoints_) return;
  staticEndpoints_ = std::move(eps);
  ReSTUN("static-endpoint-change");
}

void Conn::AddEndpointSource(EndpointSource source) { endpointSources_.push_back(std::move(source)); }

void Conn::ReSTUN(const std::string& reason) {
  if (closed_) return;
  Metrics::Get().ReSTUNCalls.Add();
  // ReSTUN is ignored once a key that was set has been cleared; before the first key is set it
  // still runs.
  if (everHadKey_ && privateKey_.IsZero()) {
    logf_("magicsock: ReSTUN(%q) ignored; stopped, no private key", reason);
    return;
  }
  // While an update runs, requests coalesce: only the latest reason is kept and the running loop
  // does one more pass for it.
  if (endpointsUpdateActive_) {
    if (wantEndpointsUpdate_ != reason && debugLogging_) {
      logf_("[v1] magicsock: ReSTUN: endpoint update active, need another later (%q)", reason);
    }
    wantEndpointsUpdate_ = reason;
    return;
  }
  endpointsUpdateActive_ = true;
  asio::co_spawn(executor_, updateEndpoints(shared_from_this(), reason), asio::detached);
}

// Holding self keeps the Conn alive across each suspension; the loop repeats while requests
// arrived during a pass, using the newest reason.
asio::awaitable<void> Conn::updateEndpoints(std::shared_ptr<Conn> self, std::string reason) {
  for (;;) {
    Metrics::Get().UpdateEndpoints.Add();
    if (self->debugLogging_) self->logf_("[v1] magicsock: starting endpoint update (%s)", reason);
    // noV4Send_ comes from the previous check, so the socket is rebound before the next one
    // probes.
    if (self->noV4Send_ && !self->closed_) {
      self->logf_("magicsock: last netcheck reported send error. Rebinding.");
      self->Rebind();
    }
    auto eps = co_await self->determineEndpoints();
    if (!eps) {
      self->logf_("magicsock: endpoint update (%s) failed: %v", reason, eps.error());
    } else if (!self->closed_ && self->setEndpoints(*eps)) {
      self->logf_("magicsock: endpoints changed: %s", endpointsText(*eps));
      if (self->opts_.EndpointsFunc) self->opts_.EndpointsFunc(*eps);
    }
    if (self->wantEndpointsUpdate_.empty() || self->closed_) break;
    reason = std::exchange(self->wantEndpointsUpdate_, std::string());
  }
  // Dropping the active flag last means a later ReSTUN starts a fresh coroutine instead of waiting
  // on a loop that has exited.
  self->wantEndpointsUpdate_.clear();
  self->schedulePeriodicReSTUN();
  self->endpointsUpdateActive_ = false;
}

asio::awaitable<util::Result<std::vector<lantcfg::Endpoint>>> Conn::determineEndpoints() {
  static const bool omitLocal = util::EnvBool("LX_DEBUG_OMIT_LOCAL_ADDRS");
  // Until the first check is done (seconds, when STUN gets no answer) the
  // node is reachable through a region picked from the map alone.
  if (myZeze_ == 0 && zezeMap_) MaybeSetNearestZEZE(NetcheckReport{});
  // A failed check aborts the update; updateEndpoints logs it and the previous endpoints are kept.
  auto report = co_await updateNetInfo();
  if (!report) co_return util::Errorf("magicsock.Conn.determineEndpoints: updateNetInfo: %v", report.error());
  std::vector<lantcfg::Endpoint> eps;
  // A port mapping may have the STUN endpoint's address and port; it is
  // listed as what it is.
  for (const auto& source : endpointSources_) {
    auto found = co_await source();
    if (!found) co_return util::Errorf("magicsock.Conn.determineEndpoints: %w", found.error());
    for (const auto& e : *found) addOnce(eps, e.Addr, e.Type);
  }
  const auto [global4, global6] = report->GetGlobalAddrs();
  for (const auto& ap : global4) addOnce(eps, ap, lantcfg::EndpointType::STUN);
  for (const auto& ap : global6) addOnce(eps, ap, lantcfg::EndpointType::STUN);
  // A NAT that maps every destination anew may still keep the local port:
  // worth a try for peers.
  if (!global4.empty() && report->MappingVariesByDestIP.EqualBool(true) && port_ != 0) {
    // For example, STUN saw address A at port 61234 and the socket is bound to 41641: A:41641 is
    // added as well.
    addOnce(eps, netip::AddrPort(global4.front().addr(), port_), lantcfg::EndpointType::STUN4LocalPort);
  }
  static const std::string pretend = util::EnvString("LX_DEBUG_PRETENDPOINT");
  if (!pretend.empty()) {
    int n = 0;
    // Splits on commas and accepts at most three parsed entries; an unparsable item, including the
    // empty one after a trailing comma, is logged and does not count.
    for (size_t start = 0; start <= pretend.size() && n < 3;) {
      size_t end = pretend.find(',', start);
      if (end == std::string::npos) end = pretend.size();
      const std::string item = pretend.substr(start, end - start);
      start = end + 1;
      auto ap = netip::AddrPort::Parse(item);
      if (!ap) {
        logf_("ignoring invalid AddrPort %q in LX_DEBUG_PRETENDPOINT %q: %v", item, pretend, ap.error());
        continue;
      }
      addOnce(eps, *ap, lantcfg::EndpointType::ExplicitConf);
      n++;
    }
  }
  // Runs before static and local addresses are added, so only discovered endpoints are remembered;
  // later entries are deduplicated against the remembered ones appended here.
  endpointTracker_.update(Clock::now(), eps);
  for (const auto& ap : staticEndpoints_) addOnce(eps, ap, lantcfg::EndpointType::ExplicitConf);
  if (!omitLocal) {
    auto local = localEndpoints();
    if (!local) co_return local.error();
    for (const auto& ap : *local) addOnce(eps, ap, lantcfg::EndpointType::Local);
  }
  co_return eps;
}

asio::awaitable<util::Result<netcheck::Report>> Conn::updateNetInfo() {
  // Without a region map or with the network down, an empty report counts as success: no STUN
  // endpoints result and no NetInfo is sent.
  if (!zezeMap_ || !networkUp_) co_return netcheck::Report{};
  netcheck::GetReportOpts opts;
  opts.GetLastZEZEActivity = [ht = opts_.HealthTracker](int region) { return ht.GetZEZERegionReceivedTime(region); };
  // The map may change while the check runs; it measures this one.
  const lantcfg::ZEZEMap dm = *zezeMap_;
  auto report = co_await netChecker_->GetReport(connCtx_, &dm, opts);
  if (!report) co_return report.error();
  if (closed_) co_return *report;
  lastNetCheckReport_ = *report;
  // Only a check that had IPv4 STUN to send can tell that such sends fail.
  const auto plan = netcheck::MakeProbePlanInitial(dm, *opts_.NetMon->InterfaceState());
  // True only when IPv4 sends failed and the initial probe plan had at least one probe named with
  // a -v4 suffix.
  noV4Send_ = !report->IPv4CanSend &&
              std::any_of(plan.begin(), plan.end(), [](const auto& e) { return e.first.ends_with("-v4"); });

  lantcfg::NetInfo ni;
  ni.MappingVariesByDestIP = report->MappingVariesByDestIP;
  ni.UPnP = report->UPnP;
  ni.PMP = report->PMP;
  ni.PCP = report->PCP;
  ni.HavePortMap = portMapper_ && portMapper_->HaveMapping();
  for (const auto& [fam, lat] : {std::pair{"v4", &report->RegionV4Latency}, std::pair{"v6", &report->RegionV6Latency}}) {
    for (const auto& [id, d] : *lat) {
      // Keys join region and family, in seconds: region 3 at 25 ms over IPv4 gives "3-v4" = 0.025.
      ni.ZEZELatency[util::Sprintf("%d-%s", id, fam)] = std::chrono::duration<double>(d).count();
    }
  }
  ni.WorkingIPv6.Set(report->IPv6);
  ni.OSHasIPv6.Set(report->OSHasIPv6);
  ni.WorkingUDP.Set(report->UDP);
  ni.WorkingICMPv4.Set(report->ICMPv4);
  ni.PreferredZEZE = MaybeSetNearestZEZE(*report);
  callNetInfoCallback(ni);
  co_return *report;
}

void Conn::callNetInfoCallback(const lantcfg::NetInfo& ni) {
  // netInfoLast_ is updated even with no callback set, so SetNetInfoCallback can replay it later;
  // near-equal updates are dropped.
  if (netInfoLast_ && netInfoLast_->BasicallyEqual(ni)) return;
  netInfoLast_ = ni;
  if (debugLogging_) logf_("[v1] magicsock: netInfo update: %+v", util::jsoncodec::Marshal(ni));
  if (!netInfoFunc_) return;
  // Posted rather than called inline, with its own copy of the function and the info, so the
  // callback runs later on the executor.
  asio::post(executor_, [fn = netInfoFunc_, ni] { fn(ni); });
}

util::Error Conn::SetNetInfoCallback(std::function<void(const lantcfg::NetInfo&)> fn) {
  if (!fn) return util::Errorf("nil NetInfoCallback");
  netInfoFunc_ = std::move(fn);
  if (netInfoLast_) asio::post(executor_, [fn = netInfoFunc_, ni = *netInfoLast_] { fn(ni); });
  return {};
}

void Conn::DebugForcePreferZEZE(int region) {
  logf_("magicsock: [debug] force preferred ZEZE set to: %d", region);
  netChecker_->SetForcePreferredZEZE(region);
}

util::Result<std::vector<netip::AddrPort>> Conn::localEndpoints() const {
  std::vector<netip::AddrPort> out;
  // Only the IPv4 socket is consulted; without one the result is empty, not an error.
  if (!pconn4_.sock) return out;
  boost::system::error_code ec;
  const auto local = pconn4_.sock->local_endpoint(ec);
  if (ec) return util::Error::FromCode(ec);
  const uint16_t port = local.port();
  if (!local.address().is_unspecified()) {
    out.emplace_back(netip::Addr::V4(local.address().to_v4().to_bytes()), port);
    return out;
  }
  const auto addrs = netmon::LocalAddresses(*opts_.NetMon->InterfaceState());
  for (const auto& a : addrs.regular) out.emplace_back(a, port);
  // Loopback only when nothing better is known: two nodes on one host.
  if (out.empty() && lastEndpoints_.empty()) {
    for (const auto& a : addrs.loopback) out.emplace_back(a, port);
  }
  return out;
}

bool Conn::setEndpoints(const std::vector<lantcfg::Endpoint>& eps) {
  // Before a region map exists, an update without any STUN endpoint is dropped entirely: no
  // timestamp, no waiters released.
  const bool anySTUN = std::any_of(eps.begin(), eps.end(), [](const auto& e) {
    return e.Type == lantcfg::EndpointType::STUN || e.Type == lantcfg::EndpointType::STUN4LocalPort;
  });
  if (!anySTUN && !zezeMap_) {
    if (debugLogging_) logf_("[v1] magicsock: ignoring pre-ZEZE map, STUN-less endpoint update: %v", endpointsText(eps));
    return false;
  }
  lastEndpointsTime_ = Clock::now();
  // Every accepted update releases the waiters, changed or not; the map is swapped out first, and
  // waiters whose weak owner has expired are skipped.
  auto pending = std::exchange(onEndpointRefreshed_, {});
  for (auto& [_, entry] : pending) {
    if (entry.first.expired()) continue;
    asio::post(executor_, std::move(entry.second));
  }
  // Returns true only for a real change; reordering is not one.
  if (sameEndpoints(eps, lastEndpoints_)) return false;
  lastEndpoints_ = eps;
  return true;
}

void Conn::schedulePeriodicReSTUN() {
  static const bool debugIdle = util::EnvBool("LX_DEBUG_RESTUN_STOP_ON_IDLE");
  // Periodic checks need an up network, homeless_ unset, at least one peer, a private key and an
  // open Conn.
  bool want = networkUp_ && !homeless_ && !peersByID_.empty() && !privateKey_.IsZero() && !closed_;
  if (want && opts_.IdleFunc) {
    const auto idle = opts_.IdleFunc();
    if (idle > kReSTUNIdleLimit) {
      if (debugIdle) logf_("magicsock: periodicReSTUN: idle for %v", idle);
      want = false;
    }
  }
  if (!want) {
    if (debugIdle) logf_("periodic STUN idle");
    periodicReSTUNTimer_.cancel();
    return;
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto spread = std::chrono::duration_cast<std::chrono::milliseconds>(kPeriodicReSTUNMax - kPeriodicReSTUNMin);
  // rng() % 6000 gives 0 to 5999 ms, so d lies between 20 s and 25.999 s.
  const auto d = kPeriodicReSTUNMin + std::chrono::milliseconds(rng() % static_cast<uint64_t>(spread.count()));
  if (debugIdle) logf_("scheduling periodicSTUN to run in %v", std::chrono::duration_cast<std::chrono::nanoseconds>(d));
  periodicReSTUNTimer_.expires_after(d);
  // The weak pointer lets the Conn be destroyed while the timer waits; a cancelled or failed wait
  // (ec set) does not call ReSTUN.
  periodicReSTUNTimer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) c->ReSTUN("periodic");
  });
}

}  // namespace magicsock
