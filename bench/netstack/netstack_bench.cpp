// Throughput of one TCP stream in one process, four ways in one run:
// between two bare stacks, between two stack glues (the node's path without
// WireGuard: outbound queues, routing, flow lookups), between two glues each
// behind its own WireGuard device, the devices joined by plain UDP sockets on
// loopback, and over the kernel's loopback TCP for comparison. Each reports
// bytes per second and the process's CPU seconds per GB moved
// ("cpu_s_per_GB").
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "types/netmap/netmap.h"
#include "util/hostnet.h"
#include "wgengine/netstack/impl.h"
#include "wgengine/netstack/stack.h"
#include "wireguard/device.h"

namespace {

namespace asio = boost::asio;
using util::netip::Addr;
using util::netip::AddrPort;

double ProcessCPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Moves `chunk` bytes from client to server per iteration.
void Stream(benchmark::State& state, asio::io_context& io, util::Conn& client, util::Conn& server) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  const std::string data(chunk, 'x');
  std::array<char, 256 << 10> sink;
  double cpu_start = ProcessCPUSeconds();
  for (auto _ : state) {
    size_t received = 0;
    bool written = false, failed = false;
    auto writer = [&]() -> asio::awaitable<void> {
      auto [ec, n] = co_await asio::async_write(client, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      failed |= bool(ec);
      written = true;
    };
    auto reader = [&]() -> asio::awaitable<void> {
      while (received < chunk) {
        auto [ec, n] = co_await server.async_read_some(asio::buffer(sink), asio::as_tuple(asio::use_awaitable));
        received += n;
        if (ec) {
          failed = true;
          break;
        }
      }
    };
    // A loop that ran out of work stops; host sockets leave none behind.
    io.restart();
    asio::co_spawn(io, writer(), asio::detached);
    asio::co_spawn(io, reader(), asio::detached);
    while (!(written && received >= chunk) && !failed) io.run_one();
    if (failed) {
      state.SkipWithError("the stream broke");
      break;
    }
  }
  double cpu = ProcessCPUSeconds() - cpu_start;
  double bytes = double(state.iterations()) * double(chunk);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["cpu_s_per_GB"] = cpu / (bytes / 1e9);
}

// Dials until both ends exist, streams, and closes both ends.
template <class DialFn>
void ConnectAndStream(benchmark::State& state, asio::io_context& io, DialFn dial, std::unique_ptr<util::Conn>& client,
                      const std::unique_ptr<util::Conn>& server) {
  auto body = [&]() -> asio::awaitable<void> {
    auto r = co_await dial();
    if (r) client = std::move(*r);
  };
  asio::co_spawn(io, body(), asio::detached);
  while (!(client && server)) io.run_one();
  Stream(state, io, *client, *server);
  client->Close();
  server->Close();
}

// A stack dial from 100.64.0.1 to 100.64.0.2:5001.
template <class Dialler>
auto MeshDial(asio::io_context& io, Dialler& a) {
  return [&io, &a]() {
    util::Context ctx = util::Context::Background(io.get_executor());
    return a->DialContextTCPWithBind(ctx, *Addr::Parse("100.64.0.1"), *AddrPort::Parse("100.64.0.2:5001"));
  };
}

void BM_StackTCPStream(benchmark::State& state) {
  asio::io_context io;
  auto a = *netstack::Stack::Create(io.get_executor());
  auto b = *netstack::Stack::Create(io.get_executor());
  a->SetOutbound([&](std::span<const uint8_t> p) { b->InjectInbound(p); });
  b->SetOutbound([&](std::span<const uint8_t> p) { a->InjectInbound(p); });
  std::unique_ptr<util::Conn> client, server;
  b->SetTCPFlowHandler([&](AddrPort, AddrPort) -> netstack::TCPHandler {
    return [&](std::unique_ptr<util::Conn> c) { server = std::move(c); };
  });
  ConnectAndStream(state, io, MeshDial(io, a), client, server);
}
BENCHMARK(BM_StackTCPStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Two stack glues, 100.64.0.1 (a) and 100.64.0.2 (b), that know their own
// addresses; b hands every TCP flow to `server`. Their outbound packets go
// wherever the benchmark sends them.
struct GluePair {
  explicit GluePair(asio::io_context& io) {
    netstack::Config config;
    config.logf = util::Logf([](std::string_view) {});
    a = *netstack::Impl::Create(io.get_executor(), config);
    b = *netstack::Impl::Create(io.get_executor(), config);
    netmap::NetworkMap ma, mb;
    ma.SelfNode.Addresses = {*util::netip::Prefix::Parse("100.64.0.1/32")};
    mb.SelfNode.Addresses = {*util::netip::Prefix::Parse("100.64.0.2/32")};
    a->UpdateNetstackIPs(ma);
    b->UpdateNetstackIPs(mb);
    b->SetTCPHandlerForFlow([this](AddrPort, AddrPort) {
      netstack::FlowClaim<netstack::TCPHandler> claim;
      claim.intercept = true;
      claim.handler = [this](std::unique_ptr<util::Conn> c) { server = std::move(c); };
      return claim;
    });
  }
  void StartAndStream(benchmark::State& state, asio::io_context& io) {
    (void)a->Start({});
    (void)b->Start({});
    ConnectAndStream(state, io, MeshDial(io, a), client, server);
  }

  std::shared_ptr<netstack::Impl> a, b;
  std::unique_ptr<util::Conn> client, server;
};

void BM_ImplTCPStream(benchmark::State& state) {
  asio::io_context io;
  GluePair glues(io);
  glues.a->SetWriteToWireGuard([&](std::span<const uint8_t> p) { glues.b->InjectInbound(p); });
  glues.b->SetWriteToWireGuard([&](std::span<const uint8_t> p) { glues.a->InjectInbound(p); });
  glues.StartAndStream(state, io);
}
BENCHMARK(BM_ImplTCPStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// A WireGuard bind over one UDP socket on 127.0.0.1: sends go out at once
// (loopback never blocks a sender for long), received datagrams are drained
// in batches whenever the socket is readable.
class LoopbackUDPBind : public wireguard::Bind {
 public:
  struct Address : wireguard::Endpoint {
    explicit Address(sockaddr_in sa) : sa(sa) {}
    std::string DstToString() const override { return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)); }
    std::vector<uint8_t> DstToBytes() const override {
      auto p = reinterpret_cast<const uint8_t*>(&sa.sin_port);
      return {p, p + sizeof sa.sin_port};
    }
    sockaddr_in sa;
  };

  explicit LoopbackUDPBind(asio::io_context& io) : readable_(io) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 7 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    self_ = std::make_shared<Address>(sa);
    readable_.assign(fd);
  }
  wireguard::EndpointPtr self() const { return self_; }

  util::Error Send(std::span<const std::span<uint8_t>> buffers, const wireguard::EndpointPtr& to,
                   size_t offset) override {
    const auto& sa = static_cast<const Address&>(*to).sa;
    for (auto b : buffers) {
      sendto(readable_.native_handle(), b.data() + offset, b.size() - offset, 0,
             reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    }
    return {};
  }
  util::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view) override {
    return util::Error::New("not used");
  }

  // Hands every received datagram to `device`, from `peer`, until the loop
  // stops.
  void Receive(wireguard::Device& device, wireguard::EndpointPtr peer) {
    readable_.async_wait(asio::posix::stream_descriptor::wait_read, [this, &device, peer](boost::system::error_code ec) {
      if (ec) return;
      for (int i = 0; i < 256; ++i) {
        ssize_t n = recv(readable_.native_handle(), datagram_.data(), datagram_.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        device.Receive(std::span<uint8_t>(datagram_.data(), static_cast<size_t>(n)), peer);
      }
      Receive(device, peer);
    });
  }

 private:
  asio::posix::stream_descriptor readable_;
  std::shared_ptr<Address> self_;
  std::array<uint8_t, 65536> datagram_;
};

void BM_WireGuardImplTCPStream(benchmark::State& state) {
  asio::io_context io;
  LoopbackUDPBind bindA(io), bindB(io);
  wireguard::Device devA(bindA), devB(bindB);
  GluePair glues(io);  // after the devices it sends into, so gone before them
  const wireguard::Key keyA = wireguard::GeneratePrivateKey(), keyB = wireguard::GeneratePrivateKey();
  devA.SetPrivateKey(keyA);
  devB.SetPrivateKey(keyB);
  auto wire = [](wireguard::Device& d, wireguard::Key peer, const char* peer_ip, wireguard::EndpointPtr at) {
    auto allowed = std::vector<wireguard::Prefix>{*wireguard::Prefix::Parse(peer_ip)};
    d.SetPeerLookupFunc([=](const wireguard::Key&) {
      return std::optional<wireguard::PeerConfig>(wireguard::PeerConfig{allowed, {}, at});
    });
    d.SetPeerByDestinationFunc([=](auto&, auto&, auto) { return std::optional<wireguard::Key>(peer); });
  };
  wire(devA, wireguard::PublicKeyOf(keyB), "100.64.0.2/32", bindB.self());
  wire(devB, wireguard::PublicKeyOf(keyA), "100.64.0.1/32", bindA.self());
  glues.a->SetWriteToWireGuard([&](std::span<const uint8_t> p) { devA.SendPacket(p); });
  glues.b->SetWriteToWireGuard([&](std::span<const uint8_t> p) { devB.SendPacket(p); });
  devA.SetInboundFunc([&](std::span<const uint8_t> p) { glues.a->InjectInbound(p); });
  devB.SetInboundFunc([&](std::span<const uint8_t> p) { glues.b->InjectInbound(p); });
  (void)devA.Up();
  (void)devB.Up();
  bindA.Receive(devA, bindB.self());
  bindB.Receive(devB, bindA.self());
  // The devices' timers: retransmits, keep-alives, rekeying.
  asio::steady_timer ticker(io);
  std::function<void()> tick = [&] {
    ticker.expires_after(std::chrono::milliseconds(50));
    ticker.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      devA.Tick();
      devB.Tick();
      tick();
    });
  };
  tick();

  glues.StartAndStream(state, io);
  ticker.cancel();
  devA.Close();
  devB.Close();
}
BENCHMARK(BM_WireGuardImplTCPStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KernelLoopbackTCPStream(benchmark::State& state) {
  asio::io_context io;
  std::unique_ptr<util::Listener> listener;
  std::unique_ptr<util::Conn> client, server;
  auto setup = [&]() -> asio::awaitable<void> {
    auto l = co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0");
    if (!l) co_return;
    listener = std::move(*l);
    auto accepted = co_await listener->Accept();
    if (accepted) server = std::move(*accepted);
  };
  asio::co_spawn(io, setup(), asio::detached);
  while (!listener) io.run_one();
  auto dial = [&]() -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
    util::Context ctx = util::Context::Background(io.get_executor());
    std::string address = listener->Addr();
    co_return co_await util::DialTCP(ctx, address);
  };
  ConnectAndStream(state, io, dial, client, server);
}
BENCHMARK(BM_KernelLoopbackTCPStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
