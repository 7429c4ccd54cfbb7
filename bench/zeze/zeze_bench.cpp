// Packets of 1,200 bytes from one region client to another through the
// control server's relay over loopback, over plain HTTP and over TLS (pinned
// certificate, fast start). Besides packets/s and bytes/s it reports the
// process's CPU seconds per GB relayed (getrusage around the timed loop; the
// two clients and the relay share the process, so this is all three).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/brimfolio-control/relay/metacert.h"
#include "cmd/brimfolio-control/relay/relay.h"
#include "cmd/brimfolio-control/server.h"
#include "net/tlsdial/server.h"
#include "net/tlsdial/testcert.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "zeze/zezehttp/client.h"

namespace {

namespace asio = boost::asio;
// Times one relay path from end to end. Run puts a relay behind the control server's front door on
// a loopback port and describes it as a one-node region whose certificate name pins the test
// certificate. It then connects two clients. After a warm-up in which B connects and one packet
// reaches B from A, each iteration sends kBatch packets from A in a detached coroutine while the
// benchmark awaits as many at B. Everything runs on the single io_context of BM_RelayPackets1200.
constexpr size_t kPacket = 1200;
constexpr int kBatch = 256;

// door is taken by value, so the coroutine frame keeps the front door alive for as long as it
// serves.
asio::awaitable<void> Serve(std::shared_ptr<controlserver::FrontDoor> door, util::Context ctx, util::Listener* l) {
  co_await door->Serve(ctx, *l);
}

asio::awaitable<void> SendBatch(zezehttp::Client& from, key::NodePublic to, const std::vector<uint8_t>& packet) {
  for (int i = 0; i < kBatch; i++) co_await from.Send(to, packet);
}

// The process's user plus system CPU time in seconds; for example, 2 s and 250000 µs add up to
// 2.25.
double CPUSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

asio::awaitable<void> Run(asio::io_context& io, benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  auto ctx = util::Context::Background(io.get_executor()).WithCancel();
  controlserver::relay::Options ro;
  ro.PrivateKey = key::NewNode();
  auto relay = std::make_shared<controlserver::relay::Server>(ro);
  auto listener = co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0");
  controlserver::Options o;
  o.MachineKey = key::NewMachine();
  o.OtherUpgrade = controlserver::relay::MakeUpgradeHandler(relay, ctx);
  const tlsdial::TestCert cert = tlsdial::MakeTestCert();
  if (tls) {
    // Over TLS the chain also carries a certificate made from the relay's public key.
    o.TLS = *tlsdial::ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
    (void)o.TLS->AddChainCert(*controlserver::relay::MetaCertPEM(relay->PublicKey()));
  }
  auto door = std::make_shared<controlserver::FrontDoor>(o);
  asio::co_spawn(io, Serve(door, ctx, listener->get()), asio::detached);

  lantcfg::ZEZENode node;
  node.Name = "1a";
  node.RegionID = 1;
  node.HostName = node.IPv4 = "127.0.0.1";
  node.IPv6 = "none";
  node.ZEZEPort = std::stoi(util::SplitHostPort((*listener)->Addr())->port);
  // Names the certificate by its SHA-256 hex digest.
  node.CertName = "sha256-raw:" + cert.sha256_hex;
  lantcfg::ZEZERegion region;
  region.RegionID = 1;
  region.Nodes = {node};
  auto getter = [region] { return std::optional<lantcfg::ZEZERegion>(region); };
  const auto ka = key::NewNode(), kb = key::NewNode();
  zezehttp::Client a(io.get_executor(), ka, util::Logf(), getter), b(io.get_executor(), kb, util::Logf(), getter);
  a.PlainHTTP = b.PlainHTTP = !tls;
  const std::vector<uint8_t> none;
  co_await b.Send(ka.Public(), none);  // connects B
  (void)co_await b.RecvDetail();       // server information
  (void)co_await b.RecvDetail();       // A not there yet
  const std::vector<uint8_t> packet(kPacket, 0x42);
  // One packet from A, read at B, brings A's connection up before timing starts.
  co_await a.Send(kb.Public(), packet);
  (void)co_await b.RecvDetail();

  int64_t received = 0;
  const double cpu_start = CPUSeconds();
  for (auto _ : state) {
    // Sending and receiving overlap, as they do on a node.
    asio::co_spawn(io, SendBatch(a, kb.Public(), packet), asio::detached);
    for (int i = 0; i < kBatch; i++) {
      auto m = co_await b.RecvDetail();
      if (!m) {
        state.SkipWithError(m.error().Message().c_str());
        break;
      }
      received++;
    }
  }
  const double cpu = CPUSeconds() - cpu_start;
  // For example, 1,000,000 packets of 1200 bytes are 1.2 GB, and 3 CPU seconds over them give a
  // counter of 2.5.
  const double gb = static_cast<double>(received) * kPacket / 1e9;
  if (gb > 0) state.counters["cpu_s_per_GB"] = cpu / gb;
  // Checked after the loop: a TLS run in which B reports no fast start is marked as failed.
  if (tls && !b.FastStart()) state.SkipWithError("no fast start over TLS");
  state.SetItemsProcessed(received);
  state.SetBytesProcessed(received * static_cast<int64_t>(kPacket));
  a.Close().IgnoreError();
  b.Close().IgnoreError();
  ctx.Cancel();
  (*listener)->Close().IgnoreError();
  relay->CloseAll();
}

void BM_RelayPackets1200(benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(io, Run(io, state), asio::detached);
  io.run();
}
// The tls argument picks plain HTTP (0) or TLS (1).
BENCHMARK(BM_RelayPackets1200)->ArgName("tls")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
