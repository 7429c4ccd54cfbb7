// Packets of 1,200 bytes from one region client to another through the
// control server's relay over loopback (plain HTTP upgrade, no TLS).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/brimfolio-control/relay/relay.h"
#include "cmd/brimfolio-control/server.h"
#include "util/hostnet.h"
#include "util/hostport.h"
#include "zeze/zezehttp/client.h"

namespace {

namespace asio = boost::asio;
constexpr size_t kPacket = 1200;
constexpr int kBatch = 256;

asio::awaitable<void> Serve(std::shared_ptr<controlserver::FrontDoor> door, util::Context ctx, util::Listener* l) {
  co_await door->Serve(ctx, *l);
}

asio::awaitable<void> SendBatch(zezehttp::Client& from, key::NodePublic to, const std::vector<uint8_t>& packet) {
  for (int i = 0; i < kBatch; i++) co_await from.Send(to, packet);
}

asio::awaitable<void> Run(asio::io_context& io, benchmark::State& state) {
  auto ctx = util::Context::Background(io.get_executor()).WithCancel();
  controlserver::relay::Options ro;
  ro.private_key = key::NewNode();
  auto relay = std::make_shared<controlserver::relay::Server>(ro);
  auto listener = co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0");
  controlserver::Options o;
  o.machine_key = key::NewMachine();
  o.other_upgrade = controlserver::relay::MakeUpgradeHandler(relay, ctx);
  auto door = std::make_shared<controlserver::FrontDoor>(o);
  asio::co_spawn(io, Serve(door, ctx, listener->get()), asio::detached);

  lantcfg::ZEZENode node;
  node.Name = "1a";
  node.RegionID = 1;
  node.HostName = node.IPv4 = "127.0.0.1";
  node.IPv6 = "none";
  node.ZEZEPort = std::stoi(util::SplitHostPort((*listener)->Addr())->port);
  lantcfg::ZEZERegion region;
  region.RegionID = 1;
  region.Nodes = {node};
  auto getter = [region] { return std::optional<lantcfg::ZEZERegion>(region); };
  const auto ka = key::NewNode(), kb = key::NewNode();
  zezehttp::Client a(io.get_executor(), ka, util::Logf(), getter), b(io.get_executor(), kb, util::Logf(), getter);
  a.PlainHTTP = b.PlainHTTP = true;
  const std::vector<uint8_t> none;
  co_await b.Send(ka.Public(), none);  // connects B
  (void)co_await b.RecvDetail();       // server information
  (void)co_await b.RecvDetail();       // A not there yet
  const std::vector<uint8_t> packet(kPacket, 0x42);
  co_await a.Send(kb.Public(), packet);
  (void)co_await b.RecvDetail();

  int64_t received = 0;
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
  state.SetItemsProcessed(received);
  state.SetBytesProcessed(received * static_cast<int64_t>(kPacket));
  a.Close();
  b.Close();
  ctx.Cancel();
  (*listener)->Close();
  relay->CloseAll();
}

void BM_RelayPackets1200(benchmark::State& state) {
  asio::io_context io;
  asio::co_spawn(io, Run(io, state), asio::detached);
  io.run();
}
BENCHMARK(BM_RelayPackets1200)->UseRealTime();

}  // namespace
