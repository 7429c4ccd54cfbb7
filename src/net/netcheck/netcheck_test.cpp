/*
 * Tests for the network check client. The Fixture plays every STUN server in-process by taking
 * over `SendPacket`. It parses each binding request and, for each region that should answer,
 * delivers the response straight back through `ReceiveSTUNPacket` on a test-owned clock. That
 * makes latencies exact and runs deterministic. The tests cover building reports from answers,
 * keeping the home region, which addresses are probed, the HTTPS fallback, misuse errors,
 * concurrent calls, the concise log line, global address and region ordering, and the ICMP echo
 * codec and loopback ping.
 */
#include "net/netcheck/netcheck.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "net/netcheck/pinger.h"
#include "net/stun/stun.h"
#include "net/tlsdial/server.h"
#include "net/tlsdial/testcert.h"
#include "testing/co_assert.h"
#include "testing/loop.h"
#include "util/hostnet.h"
#include "util/metrics.h"

namespace netcheck {
namespace {

using namespace std::chrono_literals;
using util::netip::Addr;
using util::netip::AddrPort;

// Parses an endpoint literal; every caller passes a well-formed one, so `value()` is always
// engaged.
AddrPort AP(const std::string& s) { return AddrPort::Parse(s).value(); }

// Region r has one node "r" whose STUN server is 127.0.0.r on `stunPort`.
lantcfg::ZEZEMap MapOf(std::vector<int> regions, int stunPort = 3478) {
  lantcfg::ZEZEMap m;
  for (int r : regions) {
    lantcfg::ZEZENode n;
    n.Name = std::to_string(r);
    n.RegionID = r;
    n.HostName = "127.0.0." + std::to_string(r);
    // A non-empty STUNTestIP lets plan4 probe the node even when the link reports no IPv4.
    n.STUNTestIP = n.HostName;
    // "none" makes plan6 refuse the node, so only IPv4 probes are ever sent.
    n.IPv6 = "none";
    n.STUNPort = stunPort;
    lantcfg::ZEZERegion reg;
    reg.RegionID = r;
    reg.RegionCode = "r" + std::to_string(r);
    reg.Nodes = {n};
    m.Regions[r] = reg;
  }
  return m;
}

// A network check whose STUN servers are played by the test: each region
// answers (or not) after its latency on a clock the test owns, with the
// public endpoint the test gives it.
class Fixture {
 public:
  Fixture() {
    client = std::make_shared<Client>(io.get_executor());
    client->NetMon = netmon_.get();
    client->Logf = util::Logf([this](std::string_view l) { log += std::string(l) + "\n"; });
    client->TimeNow = [this] { return now; };
    // Each outgoing packet is recorded in `sent`, then answered at once, dropped, or rejected as
    // an error.
    client->SendPacket = [this](std::span<const uint8_t> pkt, const AddrPort& dst) -> util::Result<size_t> {
      sent.push_back(dst);
      const int region = dst.addr().As4()[3];
      auto tx = stun::ParseBindingRequest(pkt);
      if (!tx) return util::Errorf("not a binding request");
      auto it = servers.find(region);
      // An unknown region or `answer == false` looks like a successful send that never gets a
      // reply, so that probe can only time out.
      if (it == servers.end() || !it->second.answer) return pkt.size();
      const auto& srv = it->second;
      // The answer arrives `latency` later on the test's clock.
      const util::Time at = now;
      now = at.Add(srv.latency);
      if (!srv.unknownTx) {
        client->ReceiveSTUNPacket(stun::Response(*tx, srv.mapped), dst);
      } else {
        // A response carrying a fresh transaction ID matches no probe, and the four bytes that
        // follow are no STUN message at all; the client has to drop both.
        client->ReceiveSTUNPacket(stun::Response(stun::NewTxID(), srv.mapped), dst);
        const uint8_t garbage[] = {0, 1, 2, 3};
        client->ReceiveSTUNPacket(garbage, dst);
      }
      // The clock is restored after delivery, so each probe's measured latency is exactly
      // `srv.latency` and later sends are not shifted.
      now = at;
      return pkt.size();
    };
  }

  // One fake STUN server: zero latency, a fixed mapped endpoint, answering with the request's own
  // transaction ID unless told otherwise.
  struct Server {
    std::chrono::milliseconds latency{};
    AddrPort mapped = AP("203.0.113.7:41641");
    bool answer = true;
    bool unknownTx = false;
  };

  // Runs one GetReport to completion on `io`, then moves the clock 10 s ahead so a later Run
  // starts later; STUNAnswersMakeTheReport expects Report::Now to be that 10 s before `f.now`.
  util::Result<Report> Run(const lantcfg::ZEZEMap* dm, GetReportOpts opts = {}) {
    util::Result<Report> out = util::Errorf("not run");
    brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
      out = co_await client->GetReport(util::Context::Background(io.get_executor()), dm, opts);
    });
    now = now.Add(10s);
    return out;
  }

  asio::io_context io;
  std::shared_ptr<Client> client;
  // Fixed start so report times are reproducible.
  util::Time now = util::Time::FromUnix(1'700'000'000);
  std::map<int, Server> servers;
  std::vector<AddrPort> sent;
  std::string log;

 private:
  // GetReport fails when NetMon is null (see Misuse), so the fixture always provides a static
  // monitor.
  std::shared_ptr<netmon::Monitor> netmon_ = netmon::Monitor::NewStatic();
};

TEST(NetcheckTest, STUNAnswersMakeTheReport) {
  struct Case {
    const char* name;
    AddrPort ep1, ep2;
    const char* varies;
  };
  for (const auto& tc : std::vector<Case>{
           {"same endpoint", AP("203.0.113.7:41641"), AP("203.0.113.7:41641"), "false"},
           {"port per destination", AP("203.0.113.7:41641"), AP("203.0.113.7:50000"), "true"},
       }) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    const auto dm = MapOf({1, 2});
    // Region 1 answers after 20 ms and region 2 after 40 ms; only the second endpoint changes
    // between cases.
    f.servers[1] = {20ms, tc.ep1};
    f.servers[2] = {40ms, tc.ep2};
    auto r = f.Run(&dm);
    ASSERT_TRUE(r) << r.error().String();
    EXPECT_TRUE(r->UDP);
    EXPECT_TRUE(r->IPv4);
    EXPECT_TRUE(r->IPv4CanSend);
    EXPECT_EQ(r->MappingVariesByDestIP.String(), tc.varies);
    // The expected global address is the one region 1 reported, even when region 2 saw another
    // port.
    EXPECT_EQ(r->GlobalV4, tc.ep1);
    EXPECT_EQ(r->RegionLatency, (RegionLatency{{1, 20ms}, {2, 40ms}}));
    EXPECT_EQ(r->RegionV4Latency, r->RegionLatency);
    EXPECT_EQ(r->PreferredZEZE, 1);
    // The report is stamped with the clock at the start of the run, before Run's 10 s step.
    EXPECT_EQ(r->Now, f.now.Add(-10s));
    EXPECT_NE(f.log.find(std::string("mapvarydest=") + tc.varies), std::string::npos) << f.log;
  }
}

// The previous home region stays unless the new best is clearly better:
// by at least 10 ms, and below two thirds of the home's latency.
TEST(NetcheckTest, HomeRegionHysteresis) {
  struct Case {
    const char* name;
    std::chrono::milliseconds home, other;
    std::optional<std::chrono::seconds> homeActiveAgo;  // home unmeasured, last traffic this long ago
    int force;
    int want;
  };
  for (const auto& tc : std::vector<Case>{
           {"not below two thirds", 30ms, 25ms, {}, 0, 1},
           {"below two thirds, gain under 10ms", 24ms, 15ms, {}, 0, 1},
           {"clearly better", 30ms, 15ms, {}, 0, 2},
           {"home silent but active 5s ago", 30ms, 15ms, 5s, 0, 1},
           {"home silent, idle for a minute", 30ms, 15ms, 60s, 0, 2},
           {"forced to the slower one", 30ms, 25ms, {}, 3, 3},
       }) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    const auto dm = MapOf({1, 2, 3});
    // The first run, at 30/40/50 ms, makes region 1 the home.
    f.servers[1] = {30ms};
    f.servers[2] = {40ms};
    f.servers[3] = {50ms};
    auto first = f.Run(&dm);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->PreferredZEZE, 1);

    f.servers[1].latency = tc.home;
    f.servers[2].latency = tc.other;
    GetReportOpts opts;
    if (tc.homeActiveAgo) {
      // The home stops answering; the activity hook reports traffic to region 1 `ago` before now
      // and a zero time for every other region.
      f.servers[1].answer = false;
      opts.GetLastZEZEActivity = [&f, ago = *tc.homeActiveAgo](int region) {
        return region == 1 ? f.now.Add(-ago) : util::Time();
      };
    }
    f.client->SetForcePreferredZEZE(tc.force);
    auto second = f.Run(&dm, opts);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->PreferredZEZE, tc.want);
    // Recent latency keeps the lower of the two runs per region: for region 2 that is 40 ms then
    // 25 ms, giving 25 ms.
    EXPECT_EQ(f.client->RecentRegionLatency().at(2), std::min<Duration>(40ms, tc.other));
  }
}

TEST(NetcheckTest, ProbeAddresses) {
  Fixture f;
  // Port 0 is expected to become 3478 on the wire, and region 2's IPv4 "none" keeps it out of the
  // plan.
  auto dm = MapOf({1, 2}, /*stunPort=*/0);
  dm.Regions[2]->Nodes[0].IPv4 = "none";
  f.servers[1] = {10ms};
  auto r = f.Run(&dm);
  ASSERT_TRUE(r);
  // One packet only: region 1 answers after 10 ms, before the second try planned at 100 ms, and
  // that answer ends its probe set.
  EXPECT_EQ(f.sent, std::vector<AddrPort>{AP("127.0.0.1:3478")});
  EXPECT_EQ(r->PreferredZEZE, 1);
}

// A tiny relay front: TLS on a loopback port, answering one request with 200.
struct LatencyServer {
  // Serves exactly one connection: accept, TLS handshake, read the headers up to the blank line,
  // store the request line in `*path`, send a fixed 200 and close. Any failure returns early and
  // leaves `*path` untouched.
  static asio::awaitable<void> Serve(std::shared_ptr<util::Listener> l, std::shared_ptr<tlsdial::ServerConfig> cfg,
                                     util::Context ctx, std::string* path) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto tls = co_await tlsdial::Accept(ctx, std::move(*c), cfg);
    if (!tls) co_return;
    asio::streambuf buf;
    auto [ec, n] = co_await asio::async_read_until(**tls, buf, "\r\n\r\n", asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // `n` counts up to and including the delimiter, so only the request headers are copied.
    std::string req(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + n);
    *path = req.substr(0, req.find("\r\n"));
    const std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    co_await asio::async_write(**tls, asio::buffer(resp), asio::as_tuple(asio::use_awaitable));
    (*tls)->Close().IgnoreError();
  }
};

// STUN answers that match no request are ignored; with UDP thus dead, the
// HTTPS round trip to the relay still finds a home region.
TEST(NetcheckTest, NoUsableSTUNFallsBackToHTTPS) {
  Fixture f;
  auto dm = MapOf({1});
  auto& node = dm.Regions[1]->Nodes[0];
  // Set on the node because the server below presents a freshly made test certificate.
  node.InsecureForTests = true;
  f.servers[1] = {10ms};
  // Every STUN answer carries an unknown transaction ID, so no UDP probe can succeed.
  f.servers[1].unknownTx = true;

  const auto cert = tlsdial::MakeTestCert();
  auto cfg = tlsdial::ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
  ASSERT_TRUE(cfg);
  std::string path;
  util::Result<Report> r = util::Errorf("not run");
  brimtest::RunLoop(f.io, [&]() -> asio::awaitable<void> {
    auto ctx = util::Context::Background(f.io.get_executor());
    // Port 0 lets the system pick a free port.
    auto l = co_await util::ListenTCP(f.io.get_executor(), "127.0.0.1:0");
    CO_ASSERT_TRUE(l);
    std::shared_ptr<util::Listener> listener = std::move(*l);
    // The port is cut from the listener address after its last ':' and written into `node`, a
    // reference into `dm`, before GetReport reads the map.
    node.ZEZEPort = std::stoi(listener->Addr().substr(listener->Addr().rfind(':') + 1));
    // The server runs detached, so it is already waiting when GetReport dials.
    asio::co_spawn(f.io, LatencyServer::Serve(listener, *cfg, ctx, &path), asio::detached);
    r = co_await f.client->GetReport(ctx, &dm, {});
    listener->Close().IgnoreError();
  });
  ASSERT_TRUE(r) << r.error().String();
  EXPECT_FALSE(r->UDP);
  EXPECT_TRUE(r->IPv4);
  EXPECT_TRUE(r->RegionLatency.contains(1));
  EXPECT_EQ(r->PreferredZEZE, 1);
  EXPECT_EQ(path, "GET /zeze/latency-check HTTP/1.1");
  EXPECT_NE(f.log.find("netcheck: UDP is blocked, trying HTTPS"), std::string::npos) << f.log;
  EXPECT_NE(f.log.find("udp=false"), std::string::npos) << f.log;
}

TEST(NetcheckTest, Misuse) {
  Fixture f;
  const auto dm = MapOf({1});
  GetReportOpts both;
  both.OnlySTUN = both.OnlyTCP443 = true;
  // The error counter is process-wide, so the test compares against a baseline rather than zero.
  const auto errors = util::metrics::GetCounter("netcheck_report_error").Value();
  auto r = f.Run(&dm, both);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "netcheck: only one of OnlySTUN or OnlyTCP443 may be set in opts");
  r = f.Run(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "netcheck: GetReport: ZEZE map is nil");
  // Checked last: the earlier calls fail before NetMon matters.
  f.client->NetMon = nullptr;
  r = f.Run(&dm);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().String(), "netcheck: GetReport: Client.NetMon is nil");
  // Each of the three rejected calls counts once.
  EXPECT_EQ(util::metrics::GetCounter("netcheck_report_error").Value(), errors + 3);
}

TEST(NetcheckTest, ConcurrentGetReportFails) {
  Fixture f;
  const auto dm = MapOf({1});  // never answers: the first report runs for 3 s
  util::Result<Report> second = util::Errorf("not run");
  bool firstEnded = false;
  brimtest::RunLoop(f.io, [&]() -> asio::awaitable<void> {
    // Both calls share one cancellable context so the test can end the first report.
    auto ctx = util::Context::Background(f.io.get_executor()).WithCancel();
    asio::co_spawn(
        f.io,
        [&]() -> asio::awaitable<void> {
          (void)co_await f.client->GetReport(ctx, &dm, {});
          firstEnded = true;
        },
        asio::detached);
    // Issued while the first report is still waiting for answers, so it must be refused.
    second = co_await f.client->GetReport(ctx, &dm, {});
    // The first report ends with its context, and nothing of it is left.
    ctx.Cancel();
    EXPECT_TRUE(co_await brimtest::WaitUntil([&] { return firstEnded; }));
  });
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().String(), "invalid concurrent call to GetReport");
}

TEST(NetcheckTest, ConciseReport) {
  auto dm = MapOf({1, 2});
  Report r;
  r.UDP = true;
  r.IPv4 = true;
  r.MappingVariesByDestIP.Set(true);
  r.PMP.Set(true);
  r.UPnP.Set(false);
  r.GlobalV4 = AP("203.0.113.7:41641");
  r.PreferredZEZE = 2;
  r.RegionV4Latency = {{1, 25'400us}, {2, 12ms}};
  r.RegionV6Latency = {{2, 14ms}};
  // Latencies appear in whole milliseconds (25'400 µs shows as 25ms), v4 entries before v6.
  EXPECT_EQ(ConciseReport(r, &dm, 0),
            "udp=true v6=false v6os=false mapvarydest=true portmap=xM_ v4a=203.0.113.7:41641 zeze=2 "
            "zezedist=1v4:25ms,2v4:12ms,2v6:14ms");
  r = Report{};
  // An empty report writes `v4=` and `icmpv4=`, an empty value for the unset mapping flag,
  // `portmap=?`, the forced region, `zeze=0`, and no latency list.
  EXPECT_EQ(ConciseReport(r, &dm, 3), "udp=false v4=false icmpv4=false v6=false v6os=false mapvarydest= portmap=? "
                                      "force=3 zeze=0");
}

TEST(NetcheckTest, GlobalAddrsAndRegionOrder) {
  Report r;
  r.GlobalV4 = AP("203.0.113.7:1");
  // Port 2 was seen twice and ports 1 and 3 once each; the expected list is ports 1 and 2.
  r.GlobalV4Counters = {{AP("203.0.113.7:1"), 1}, {AP("203.0.113.7:2"), 2}, {AP("203.0.113.7:3"), 1}};
  EXPECT_EQ(r.GetGlobalAddrs().first, (std::vector<AddrPort>{AP("203.0.113.7:1"), AP("203.0.113.7:2")}));
  EXPECT_TRUE(r.GetGlobalAddrs().second.empty());

  const RegionLatency l{{5, 10ms}, {3, 10ms}, {1, 20ms}};
  std::vector<int> ids{9, 1, 5, 3};
  // Faster regions come first, ties go to the lower ID (3 before 5 at 10 ms), and the unmeasured
  // region 9 goes last.
  std::sort(ids.begin(), ids.end(), [&](int a, int b) { return CompareRegions(l, a, b); });
  EXPECT_EQ(ids, (std::vector<int>{3, 5, 1, 9}));
}

TEST(PingerTest, EchoCodec) {
  const std::vector<uint8_t> data{'9', '0', '0', 'a'};
  const auto req = EchoRequest(0x1234, 7, data);
  // A reply is the request with type 0 (the checksum is not checked here).
  auto reply = req;
  // Only the type byte changes; IsEchoReply does not look at the checksum.
  reply[0] = 0;
  EXPECT_TRUE(IsEchoReply(reply, 0x1234, 7, data));
  // An id of -1 skips the identifier check, as for kernel-owned identifiers.
  EXPECT_TRUE(IsEchoReply(reply, -1, 7, data));
  EXPECT_FALSE(IsEchoReply(reply, 0x1235, 7, data));
  EXPECT_FALSE(IsEchoReply(reply, 0x1234, 8, data));
  EXPECT_FALSE(IsEchoReply(reply, 0x1234, 7, std::vector<uint8_t>{'x'}));
  EXPECT_FALSE(IsEchoReply(req, 0x1234, 7, data));
  // The Internet checksum over the whole message comes out as zero.
  uint32_t sum = 0;
  // Sums big-endian 16-bit words, padding an odd last byte with zero.
  for (size_t i = 0; i < req.size(); i += 2) sum += req[i] << 8 | (i + 1 < req.size() ? req[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  // A correct checksum makes the folded sum all ones.
  EXPECT_EQ(sum, 0xffffu);
}

TEST(PingerTest, PingsLoopback) {
  asio::io_context io;
  auto p = Pinger::Open(io.get_executor());
  // Neither ICMP socket kind may be opened in some environments, so the test is skipped there
  // instead of failing.
  if (!p) GTEST_SKIP() << "no ICMP socket here: " << p.error().String();
  util::Result<Duration> rtt = util::Errorf("not run");
  brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
    auto ctx = util::Context::Background(io.get_executor()).WithTimeout(2s);
    const std::vector<uint8_t> data{'h', 'i'};
    rtt = co_await (*p)->Send(ctx, Addr::Parse("127.0.0.1").value(), data);
  });
  ASSERT_TRUE(rtt) << rtt.error().String();
  EXPECT_GT(rtt->count(), 0);
}

}  // namespace
}  // namespace netcheck
