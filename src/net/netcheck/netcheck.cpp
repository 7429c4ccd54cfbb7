/*
 * Runs one network check. GetReport builds a shared reportState and starts a port-mapping task
 * alongside one task per probe of each plan set. It waits until the sets end, enough regions
 * answer, or time runs out. When no UDP answer came, it runs HTTPS and ICMP fallbacks, then stores
 * the report in the history and picks a home region. STUN answers reach ReceiveSTUNPacket, which
 * matches the transaction ID in inFlight and runs its callback; that callback records latency
 * through addNodeLatency and ends the probe's set. All tasks run on executor_ and share the
 * reportState through shared_ptr. curState_ marks the single report in progress.
 */
#include "net/netcheck/netcheck.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "net/netcheck/pinger.h"
#include "net/stun/stun.h"
#include "util/format.h"
#include "util/metrics.h"

namespace netcheck {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using util::netip::Addr;
using util::netip::AddrPort;

// Bounds the whole report: reportState::ctx is built from the parent context with this timeout.
constexpr seconds kOverallTimeout{5};
// Bounds only the waiting for probe sets; the waiting group derives from a context with this
// timeout.
constexpr seconds kSTUNProbeTimeout{3};
constexpr seconds kHTTPSTimeout{5};
constexpr seconds kICMPTimeout{1};
constexpr std::chrono::minutes kFullReportInterval{5};
// Reports older than this are pruned from prev_, which RecentRegionLatency and the home choice
// read.
constexpr seconds kMaxHistory{305};
constexpr seconds kRecentActivity{8};
constexpr seconds kKeepHomeActivity{120};
// A new home must beat the current one's scaled latency by at least this much.
constexpr milliseconds kMinHomeGain{10};
// Used when a node's STUNPort is 0.
constexpr uint16_t kDefaultSTUNPort = 3478;

util::metrics::Counter& counter(std::string_view name) { return util::metrics::GetCounter(name); }

// Inserts `v`, or lowers an existing value: with 40 ms stored, v = 30 ms stores 30 ms, while v =
// 50 ms leaves 40 ms.
void keepMin(RegionLatency& m, int id, Duration v) {
  auto [it, fresh] = m.emplace(id, v);
  if (!fresh && v < it->second) it->second = v;
}

// Sleeps for `d` unless `ctx` ends first; whether the whole time passed.
asio::awaitable<bool> sleepCtx(const util::Context& ctx, Duration d) {
  // A zero or negative delay returns at once: true unless `ctx` has already ended.
  if (d <= Duration::zero()) co_return !ctx.Done();
  asio::steady_timer t(ctx.executor(), d);
  util::CancelScope scope(ctx);
  auto [ec] = co_await t.async_wait(scope.token());
  // A cancelled wait sets `ec`; ctx.Done is also checked in case the context ended while the timer
  // completed.
  co_return !ec && !ctx.Done();
}

// Counts running tasks and ends `done` when the last one finishes. A task
// spawned from the loop's own thread starts at once and may finish before
// the next is added, so the group counts itself as one task until `Seal`,
// called once every task has been added.
struct taskGroup {
  // `done` is a child of `parent`, so the parent ending (for example its timeout) also ends
  // waiting, even with tasks still counted.
  explicit taskGroup(util::Context parent) : done(parent.WithCancel()) {}
  void Add() { n++; }
  void Finish() {
    if (--n == 0) done.Cancel();
  }
  void Seal() { Finish(); }
  // Starts at 1 for the group itself. Example: two Add calls make 3, two Finish calls make 1, and
  // Seal brings it to 0 and cancels `done`.
  int n = 1;
  util::Context done;
};

// Linear search over every region for the first node with this name; null regions are skipped, and
// nullptr means no match.
const lantcfg::ZEZENode* findNode(const lantcfg::ZEZEMap& dm, const std::string& name) {
  for (const auto& [_, reg] : dm.Regions) {
    if (!reg) continue;
    for (const auto& n : reg->Nodes) {
      if (n.Name == name) return &n;
    }
  }
  return nullptr;
}

const lantcfg::ZEZERegion* regionOf(const lantcfg::ZEZEMap& dm, int id) {
  auto it = dm.Regions.find(id);
  return it != dm.Regions.end() && it->second ? &*it->second : nullptr;
}

// IPv6 counts as available when a UDP socket can open and bind to [::1] on an ephemeral port; any
// failure gives false.
bool canBindV6Loopback(asio::any_io_executor ex) {
  asio::ip::udp::socket s(ex);
  boost::system::error_code ec;
  s.open(asio::ip::udp::v6(), ec);
  if (ec) return false;
  s.bind(asio::ip::udp::endpoint(asio::ip::address_v6::loopback(), 0), ec);
  return !ec;
}

}  // namespace

const util::Error& ErrGatewayRange() {
  // A function-local static built once, so callers can test errors with Is against this same
  // object.
  static const util::Error err = util::Errorf("gateway range likely lacks support");
  return err;
}

// Shared by GetReport and every task it spawns for one report. Timer callbacks hold only a weak
// reference to it.
struct Client::reportState : std::enable_shared_from_this<Client::reportState> {
  explicit reportState(const util::Context& parent)
      : ctx(parent.WithTimeout(kOverallTimeout)), probesCtx(ctx.WithCancel()), portMapDone(ctx.WithCancel()) {}
  std::shared_ptr<Client> c;
  util::Time start;
  GetReportOpts opts;
  bool incremental = false;
  lantcfg::ZEZEMap map;
  util::Context ctx;        // the whole report
  util::Context probesCtx;  // ends when probing stops (enough regions, or done)
  bool sawEnoughRegions = false;
  util::Context portMapDone;
  Report report;
  // Transaction ID → callback for each STUN request sent; an entry is removed on its first
  // matching answer.
  std::map<stun::TxID, std::function<void(const AddrPort&)>> inFlight;
  // The first IPv4 public endpoint seen; later ones are compared against it to decide
  // MappingVariesByDestIP.
  AddrPort gotEP4;
  std::vector<std::shared_ptr<asio::steady_timer>> timers;
  // Whether a probe of this kind would tell nothing new.
  bool probeWouldHelp(const Probe& probe, const lantcfg::ZEZENode& node) const {
    // A region with no latency yet is always probed. Otherwise an IPv4 probe is skipped once
    // MappingVariesByDestIP has been decided, and an IPv6 probe once any region has an IPv6
    // latency.
    if (!report.RegionLatency.contains(node.RegionID)) return true;
    if (probe.proto == ProbeProto::IPv4 && !report.MappingVariesByDestIP.IsZero()) return false;
    if (probe.proto == ProbeProto::IPv6 && !report.RegionV6Latency.empty()) return false;
    return true;
  }
  void stopTimers() {
    // Cancelled timers run their callbacks with an error, which return without touching the state.
    for (auto& t : timers) t->cancel();
    timers.clear();
  }
};

Client::Client(asio::any_io_executor executor) : executor_(std::move(executor)) {}
Client::~Client() = default;

util::Time Client::now() const { return TimeNow ? TimeNow() : util::Time::Now(); }

RegionLatency Client::RecentRegionLatency() const {
  RegionLatency best;
  for (const auto& [_, r] : prev_) {
    for (const auto& [id, d] : r.RegionLatency) {
      auto [it, fresh] = best.emplace(id, d);
      if (!fresh && d < it->second) it->second = d;
    }
  }
  return best;
}

asio::awaitable<util::Result<Report>> Client::GetReport(util::Context parent, const lantcfg::ZEZEMap* dm,
                                                        GetReportOpts opts) {
  // Holding `self` keeps the Client alive across suspensions, so the Client must be owned by a
  // shared_ptr.
  auto self = shared_from_this();
  counter("netcheck_report").Add();
  auto fail = [](util::Error e) -> util::Result<Report> {
    counter("netcheck_report_error").Add();
    return e;
  };
  if (opts.OnlySTUN && opts.OnlyTCP443) {
    co_return fail(util::Errorf("netcheck: only one of OnlySTUN or OnlyTCP443 may be set in opts"));
  }
  if (!dm) co_return fail(util::Errorf("netcheck: GetReport: ZEZE map is nil"));
  if (!NetMon) co_return fail(util::Errorf("netcheck: GetReport: Client.NetMon is nil"));
  // curState_ is set below and reset only at the end of a report, so a second call while one runs
  // is rejected.
  if (curState_) co_return fail(util::Errorf("invalid concurrent call to GetReport"));

  // 1. The report in progress; full or incremental.
  auto rs = std::make_shared<reportState>(parent);
  rs->c = self;
  rs->start = now();
  rs->opts = std::move(opts);
  rs->map = *dm;
  curState_ = rs;
  // Full when requested, when there is no prior report, when the last full one is over 5 minutes
  // old, or when the last report had no UDP and saw a captive portal. For example, a last full
  // report 6 minutes ago forces a full one.
  const bool full = nextFull_ || !last_ || rs->start.Sub(lastFull_) > kFullReportInterval ||
                    (!last_->UDP && last_->CaptivePortal.EqualBool(true));
  if (full) {
    nextFull_ = false;
    lastFull_ = rs->start;
    counter("netcheck_report_full").Add();
  }
  // An incremental report passes the last report to MakeProbePlan; a full one passes none.
  rs->incremental = !full && last_.has_value();

  // 2.
  rs->report.OSHasIPv6 = canBindV6Loopback(executor_);

  // 3. Port mapping, alongside the probes.
  if (!SkipExternalNetwork && PortMapper) {
    // The three flags are set false up front, so the report shows they were checked even when the
    // prober fails or the report ends first.
    rs->report.UPnP.Set(false);
    rs->report.PMP.Set(false);
    rs->report.PCP.Set(false);
    asio::co_spawn(
        executor_,
        [rs]() -> asio::awaitable<void> {
          auto res = co_await rs->c->PortMapper(rs->ctx);
          if (res) {
            rs->report.UPnP.Set(res->UPnP);
            rs->report.PMP.Set(res->PMP);
            rs->report.PCP.Set(res->PCP);
          } else if (!res.error().Is(ErrGatewayRange())) {
            rs->c->Logf("probePortMapServices: %v", res.error());
          }
          // portMapDone ends on both success and error, so step 7 waits only as long as the prober
          // runs.
          rs->portMapDone.Cancel();
        },
        asio::detached);
  } else {
    // With no prober, or external network skipped, port mapping counts as done at once.
    rs->portMapDone.Cancel();
  }

  // 4-5. Every probe set in its own task; the first answer in a set, or a
  // probe that would not help, ends it.
  ProbePlan plan;
  // With OnlyTCP443 the plan stays empty, so the group is sealed straight away and `done` ends at
  // once.
  if (!rs->opts.OnlyTCP443) plan = MakeProbePlan(*dm, *NetMon->InterfaceState(), rs->incremental ? &*last_ : nullptr);
  auto waitCtx = rs->probesCtx.WithTimeout(kSTUNProbeTimeout);
  auto sets = std::make_shared<taskGroup>(waitCtx);
  for (auto& [name, probes] : plan) {
    // Each set's context is a child of probesCtx, so stopping probing ends every set. Its first
    // answer or a useless probe cancels it early.
    auto setCtx = rs->probesCtx.WithCancel();
    sets->Add();
    // The waiter task finishes the set in the group once setCtx ends. A set whose probes never get
    // an answer ends only when probing stops, while the group itself also ends at the 3-second
    // wait timeout.
    for (const auto& p : probes) asio::co_spawn(executor_, runProbe(rs, p, setCtx), asio::detached);
    asio::co_spawn(
        executor_,
        [setCtx, sets]() -> asio::awaitable<void> {
          co_await setCtx.Wait();
          sets->Finish();
        },
        asio::detached);
  }
  // Sealing only after every set is added keeps a set that ends immediately from dropping the
  // count to zero early.
  sets->Seal();

  // 6. Until enough regions answered, every set ended, or time ran out.
  co_await sets->done.Wait();
  if (rs->sawEnoughRegions) Logf("saw enough regions; not waiting for rest");

  // 7.
  co_await rs->portMapDone.Wait();
  if (Verbose && PortMapper && !SkipExternalNetwork) Logf("portMap done");
  rs->stopTimers();
  // Cancelling probesCtx ends probe tasks still sleeping or resolving, so they send nothing more
  // for this report.
  rs->probesCtx.Cancel();

  // 8. No UDP at all: HTTPS and ICMP latencies stand in.
  if (!rs->report.UDP && !rs->ctx.Done() && !rs->opts.OnlySTUN) co_await measureFallbacks(rs);

  // 9.
  Report r = finishAndStoreReport(*rs);
  // The callbacks in inFlight capture `rs`, which owns them; clearing the map releases that cycle.
  rs->inFlight.clear();
  rs->ctx.Cancel();
  // With curState_ reset, ReceiveSTUNPacket drops late answers to this report's requests.
  curState_.reset();
  co_return r;
}

asio::awaitable<void> Client::runProbe(std::shared_ptr<reportState> rs, Probe probe, util::Context setCtx) {
  Client& c = *rs->c;
  // The node is looked up in the report's own copy of the map, and copied so the callback below
  // can hold it by value.
  const lantcfg::ZEZENode* found = findNode(rs->map, probe.node);
  if (!found) {
    c.Logf("netcheck.runProbe: named node %q not found", probe.node);
    co_return;
  }
  const lantcfg::ZEZENode node = *found;
  // Waits the probe's planned delay; if the set ends during the delay, the probe is dropped.
  if (!co_await sleepCtx(setCtx, probe.delay)) co_return;
  if (!rs->probeWouldHelp(probe, node)) {
    // Cancelling the set stops its other probes as well.
    setCtx.Cancel();
    co_return;
  }
  auto addr = co_await c.nodeAddrPort(setCtx, node, probe.proto);
  if (!addr) {
    c.Logf("netcheck.runProbe: named node %q has no %v address", probe.node, ToString(probe.proto));
    co_return;
  }
  // Resolution may last until the set has ended, for example after another probe's answer.
  if (setCtx.Done()) co_return;
  const stun::TxID tx = stun::NewTxID();
  const util::Time sent = c.now();
  // The callback measures from `sent` to the answer's arrival, records the latency and mapped
  // address, and ends the set.
  rs->inFlight[tx] = [rs, node, setCtx, sent](const AddrPort& ipp) {
    rs->c->addNodeLatency(*rs, node, ipp, rs->c->now().Sub(sent));
    setCtx.Cancel();
  };
  const auto req = stun::Request(tx);
  const bool v4 = probe.proto == ProbeProto::IPv4;
  // Without SendPacket, both families are marked unable to send and the probe ends; the registered
  // entry stays in inFlight until the report clears it.
  if (!c.SendPacket) {
    rs->report.IPv4CanSend = false;
    rs->report.IPv6CanSend = false;
    co_return;
  }
  auto n = c.SendPacket(req, *addr);
  counter(v4 ? "netcheck_stun_send_ipv4" : "netcheck_stun_send_ipv6").Add();
  // A CanSend flag becomes true only when the whole request was sent; a short or failed send
  // leaves it as it was.
  if (n && *n == req.size()) {
    (v4 ? rs->report.IPv4CanSend : rs->report.IPv6CanSend) = true;
  }
  if (c.Verbose) c.Logf("sent to %v", addr->String());
}

asio::awaitable<util::Result<AddrPort>> Client::nodeAddrPort(util::Context ctx, const lantcfg::ZEZENode& n,
                                                             ProbeProto proto) {
  const bool want4 = proto == ProbeProto::IPv4;
  // A STUNPort of 0 means 3478, while a negative port such as -1 yields an error.
  const int port = n.STUNPort == 0 ? kDefaultSTUNPort : n.STUNPort;
  if (port < 0 || port > 65535) co_return util::Errorf("no STUN port");
  // Unmapping makes ::ffff:a.b.c.d count as IPv4.
  auto familyOK = [&](const Addr& a) { return want4 ? a.Unmap().Is4() : !a.Unmap().Is4(); };
  // Precedence: STUNTestIP first, then the fixed IPv4 or IPv6 field, and a DNS lookup only when
  // both are empty.
  if (!n.STUNTestIP.empty()) {
    auto a = Addr::Parse(n.STUNTestIP);
    if (!a || !familyOK(*a)) co_return util::Errorf("no test address of that family");
    co_return AddrPort(a->Unmap(), static_cast<uint16_t>(port));
  }
  const std::string& fixed = want4 ? n.IPv4 : n.IPv6;
  if (!fixed.empty()) {
    auto a = Addr::Parse(fixed);
    // A fixed address must be exactly the requested family; it is not unmapped first.
    if (!a || (want4 ? !a->Is4() : !a->Is6())) co_return util::Errorf("bad fixed address %q", fixed);
    co_return AddrPort(*a, static_cast<uint16_t>(port));
  }
  asio::ip::udp::resolver resolver(executor_);
  util::CancelScope scope(ctx);
  auto [ec, results] = co_await resolver.async_resolve(n.HostName, "", scope.token());
  std::vector<Addr> addrs;
  if (!ec) {
    for (const auto& e : results) {
      const auto ip = e.endpoint().address();
      addrs.push_back(ip.is_v4() ? Addr::V4(ip.to_v4().to_bytes()) : Addr::V6(ip.to_v6().to_bytes()).Unmap());
    }
    // The cache keeps the last successful answer and is read only when a lookup fails.
    if (UseDNSCache) dnsCache_[n.HostName] = addrs;
  } else if (UseDNSCache && dnsCache_.contains(n.HostName)) {
    addrs = dnsCache_[n.HostName];
  } else {
    Logf("netcheck: DNS lookup error for %q (node %q region %v): %v", n.HostName, n.Name, n.RegionID, ec.message());
    co_return util::Error::FromCode(ec);
  }
  // The first resolved address of the requested family wins.
  for (const auto& a : addrs) {
    if (familyOK(a)) co_return AddrPort(a, static_cast<uint16_t>(port));
  }
  co_return util::Errorf("no address of that family");
}

void Client::ReceiveSTUNPacket(std::span<const uint8_t> packet, const AddrPort& src) {
  if (Verbose) Logf("received STUN packet from %s", src.String());
  counter(src.addr().Unmap().Is4() ? "netcheck_stun_recv_ipv4" : "netcheck_stun_recv_ipv6").Add();
  // Packets are counted even when no report is running, and dropped after that.
  if (!curState_) return;
  auto rs = curState_;
  auto resp = stun::ParseResponse(packet);
  if (!resp) {
    // A binding request reaching our port is ignored without logging.
    if (stun::ParseBindingRequest(packet)) return;  // our own port, probed by someone
    Logf("netcheck: received unexpected STUN message response from %v: %v", src.String(), resp.error());
    return;
  }
  auto it = rs->inFlight.find(resp->tx);
  // Answers whose transaction ID is unknown, for example duplicates, are ignored.
  if (it == rs->inFlight.end()) return;
  // The entry is erased before its callback runs, so a second answer with the same ID finds
  // nothing.
  auto done = std::move(it->second);
  rs->inFlight.erase(it);
  done(resp->mapped);
}

void Client::noteLatency(Report& r, int region, Duration d, bool v6) {
  // Keeps the minimum both overall and in the map for the address family.
  keepMin(r.RegionLatency, region, d);
  keepMin(v6 ? r.RegionV6Latency : r.RegionV4Latency, region, d);
}

void Client::addNodeLatency(reportState& rs, const lantcfg::ZEZENode& node, const AddrPort& ipp, Duration d) {
  Report& r = rs.report;
  r.UDP = true;
  // Comparing the size before and after makes the timer start only at the insert that reaches the
  // threshold, for example going from 2 to 3 regions.
  const size_t before = r.RegionLatency.size();
  keepMin(r.RegionLatency, node.RegionID, d);
  // Enough regions answered: wait as long as the slowest so far took (twice
  // that for a full report), then stop probing.
  const size_t enough = Verbose ? 100 : 3;
  if (r.RegionLatency.size() == enough && before < enough) {
    Duration maxLat{};
    for (const auto& [_, v] : r.RegionLatency) maxLat = std::max(maxLat, v);
    // For example, latencies of 20, 35 and 50 ms give a 100 ms wait for a full report and 50 ms
    // for an incremental one.
    if (!rs.incremental) maxLat *= 2;
    auto t = std::make_shared<asio::steady_timer>(executor_, maxLat);
    rs.timers.push_back(t);
    t->async_wait([w = rs.weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto s = w.lock()) {
        s->sawEnoughRegions = true;
        s->probesCtx.Cancel();
      }
    });
  }
  const Addr a = ipp.addr().Unmap();
  const AddrPort ep(a, ipp.port());
  if (a.Is6()) {
    r.IPv6CanSend = true;
    r.IPv6 = true;
    keepMin(r.RegionV6Latency, node.RegionID, d);
    // GlobalV6 is whichever IPv6 endpoint answered last.
    r.GlobalV6 = ep;
    r.GlobalV6Counters[ep]++;
  } else if (a.Is4()) {
    r.IPv4CanSend = true;
    r.IPv4 = true;
    keepMin(r.RegionV4Latency, node.RegionID, d);
    r.GlobalV4Counters[ep]++;
    // The first IPv4 endpoint becomes GlobalV4. A different later one sets the flag true, and an
    // equal one sets it false only if still unset, so true is never overwritten.
    if (!rs.gotEP4.IsValid()) {
      rs.gotEP4 = ep;
      r.GlobalV4 = ep;
    } else if (rs.gotEP4 != ep) {
      r.MappingVariesByDestIP.Set(true);
    } else if (r.MappingVariesByDestIP.IsZero()) {
      r.MappingVariesByDestIP.Set(false);
    }
  }
}

asio::awaitable<void> Client::measureFallbacks(std::shared_ptr<reportState> rs) {
  std::vector<const lantcfg::ZEZERegion*> need;
  for (const auto& [id, reg] : rs->map.Regions) {
    // Skips null, avoided, NoMeasureNoHome and already measured regions.
    if (!reg || reg->Avoid || reg->NoMeasureNoHome || rs->report.RegionLatency.contains(id)) continue;
    // Regions whose nodes are all STUNOnly are left out.
    if (std::any_of(reg->Nodes.begin(), reg->Nodes.end(), [](const auto& n) { return !n.STUNOnly; })) {
      need.push_back(&*reg);
    }
  }
  if (need.empty()) co_return;
  Logf("netcheck: UDP is blocked, trying HTTPS");
  // The group derives from the report context, so the 5-second bound also ends this wait.
  auto group = std::make_shared<taskGroup>(rs->ctx);
  // One ICMP task covers every region and runs beside the per-region HTTPS tasks, unless
  // OnlyTCP443 is set.
  if (!rs->opts.OnlyTCP443) {
    group->Add();
    asio::co_spawn(
        executor_,
        [rs, need, group]() -> asio::awaitable<void> {
          co_await rs->c->measureICMP(rs, need);
          group->Finish();
        },
        asio::detached);
  }
  for (const auto* reg : need) {
    group->Add();
    asio::co_spawn(
        executor_,
        [rs, reg, group]() -> asio::awaitable<void> {
          Client& c = *rs->c;
          counter("netcheck_https_measure").Add();
          // Each HTTPS measurement gets its own 5 s, still bounded by the report context.
          auto res = co_await MeasureHTTPSLatency(rs->ctx.WithTimeout(kHTTPSTimeout), *reg, c.TLSExtraRootsPEM);
          if (!res) {
            c.Logf("[v1] netcheck: measuring HTTPS latency of %v (%d): %v", reg->RegionCode, reg->RegionID,
                   res.error());
          } else {
            // The family comes from the address the connection reached, not from the region.
            c.noteLatency(rs->report, reg->RegionID, res->latency, !res->addr.Unmap().Is4());
            (res->addr.Unmap().Is4() ? rs->report.IPv4 : rs->report.IPv6) = true;
          }
          group->Finish();
        },
        asio::detached);
  }
  group->Seal();
  co_await group->done.Wait();
}

asio::awaitable<void> Client::measureICMP(std::shared_ptr<reportState> rs,
                                          std::vector<const lantcfg::ZEZERegion*> regions) {
  Logf("UDP is blocked, trying ICMP");
  // A single 1-second limit covers all pings together.
  auto ctx = rs->ctx.WithTimeout(kICMPTimeout);
  auto pinger = Pinger::Open(executor_);
  // When the pinger cannot be opened, ICMP is skipped and only HTTPS results remain.
  if (!pinger) {
    Logf("[v1] ICMP fallback unavailable: %v", pinger.error());
    co_return;
  }
  auto group = std::make_shared<taskGroup>(ctx);
  for (const auto* reg : regions) {
    if (reg->Nodes.empty()) {
      Logf("[v1] measuring ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID,
           util::Errorf("no nodes for region %d (%v)", reg->RegionID, reg->RegionCode));
      continue;
    }
    // Only the region's first node is pinged, and a negative STUNPort excludes it.
    const lantcfg::ZEZENode node = reg->Nodes.front();
    if (node.STUNPort < 0) continue;
    group->Add();
    asio::co_spawn(
        executor_,
        [rs, reg, node, ctx, group, p = *pinger]() -> asio::awaitable<void> {
          Client& c = *rs->c;
          auto addr = co_await c.nodeAddrPort(ctx, node, ProbeProto::IPv4);
          if (!addr) {
            c.Logf("[v1] measuring ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID,
                   util::Errorf("no address for node %v (v4-for-icmp)", node.Name));
          } else {
            // The ping payload is the node name's bytes.
            const std::vector<uint8_t> payload(node.Name.begin(), node.Name.end());
            auto d = co_await p->Send(ctx, addr->addr(), payload);
            if (d) {
              c.Logf("[v1] ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID, *d);
              c.noteLatency(rs->report, reg->RegionID, *d, false);
              rs->report.IPv4 = true;
              rs->report.ICMPv4 = true;
            } else if (!d.error().Is(ErrPermission())) {
              c.Logf("[v1] measuring ICMP latency of %v (%d): %v", reg->RegionCode, reg->RegionID, d.error());
            }
          }
          group->Finish();
        },
        asio::detached);
  }
  group->Seal();
  co_await group->done.Wait();
}

Report Client::finishAndStoreReport(reportState& rs) {
  // A clone is stored and returned, so later changes to rs.report do not reach it.
  Report r = rs.report.Clone();
  addReportHistoryAndSetPreferredZEZE(rs, r);
  Logf("[v1] report: %v", ConciseReport(r, &rs.map, forcePreferredZEZE_));
  return r;
}

void Client::addReportHistoryAndSetPreferredZEZE(reportState& rs, Report& r) {
  const int prevHome = last_ ? last_->PreferredZEZE : 0;
  r.Now = now();
  prev_[r.Now] = r;
  last_ = r;
  // Drops history entries more than 305 s older than this report.
  std::erase_if(prev_, [&](const auto& e) { return r.Now.Sub(e.first) > kMaxHistory; });

  auto score = [&](int id) {
    if (!rs.map.HomeParams) return 0.0;
    auto it = rs.map.HomeParams->RegionScore.find(id);
    return it == rs.map.HomeParams->RegionScore.end() ? 0.0 : it->second;
  };
  // A positive score multiplies the latency, so 40 ms with a score of 1.5 becomes 60 ms. A missing
  // or non-positive score leaves it unchanged.
  auto scaled = [&](int id, Duration d) {
    const double s = score(id);
    return s > 0 ? Duration(static_cast<int64_t>(static_cast<double>(d.count()) * s)) : d;
  };
  // Candidates are ranked by their best latency over the recent history, not only by this report.
  RegionLatency best = RecentRegionLatency();
  for (auto& [id, d] : best) d = scaled(id, d);

  int home = 0;
  Duration bestAny{};
  // Only regions measured in this report are candidates. Avoided ones are skipped unless they are
  // the current home. The lowest scaled latency wins, and on a tie the earlier region in map order
  // is kept.
  for (const auto& [id, _] : r.RegionLatency) {
    const auto* reg = regionOf(rs.map, id);
    if (reg && reg->Avoid && id != prevHome) continue;
    if (home == 0 || best[id] < bestAny) {
      home = id;
      bestAny = best[id];
    }
  }
  Duration oldCur{};
  // The previous home's scaled latency in this report; it stays zero when that region did not
  // answer.
  if (auto it = r.RegionLatency.find(prevHome); it != r.RegionLatency.end()) oldCur = scaled(prevHome, it->second);

  auto activeWithin = [&](int region, Duration within) {
    if (!rs.opts.GetLastZEZEActivity || region == 0) return false;
    const util::Time t = rs.opts.GetLastZEZEActivity(region);
    if (t.IsZero()) return false;
    return t > rs.start || r.Now.Sub(t) < within;
  };
  // The hysteresis applies when the previous home answered now or saw relay activity within 8 s.
  if (prevHome != 0 && home != prevHome && (oldCur != Duration::zero() || activeWithin(prevHome, kRecentActivity))) {
    // Stay unless the new region is clearly better.
    if (oldCur / 3 * 2 < bestAny || oldCur - bestAny < kMinHomeGain) home = prevHome;
  }
  // A forced region overrides the choice when it was measured or was recently active.
  if (forcePreferredZEZE_ != 0 &&
      (r.RegionLatency.contains(forcePreferredZEZE_) || activeWithin(forcePreferredZEZE_, kRecentActivity))) {
    home = forcePreferredZEZE_;
  }
  // When nothing qualified, the previous home is kept if it was active within 120 s.
  if (home == 0 && prevHome != 0 && activeWithin(prevHome, kKeepHomeActivity)) home = prevHome;
  r.PreferredZEZE = home;
  last_->PreferredZEZE = home;
  prev_[r.Now].PreferredZEZE = home;
}

}  // namespace netcheck
