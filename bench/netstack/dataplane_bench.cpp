// Throughput of one TCP stream through two nodes' data planes: each node a
// stack glue behind its own WireGuard device, the devices joined by plain UDP
// sockets on loopback. Once with both nodes in this process (one thread does
// all the work of both), once with the receiving node in a process of its
// own, as two nodes on one machine run; beside plain kernel TCP on loopback.
// The two-process run also counts each node's heap allocations per packet
// carried (malloc counted in this program).
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "harness.h"
#include "wireguard/device.h"

extern char** environ;

// Every heap allocation of the process, counted: C++'s, lwIP's and
// OpenSSL's all come through malloc, which this program puts in front of
// the C library's.
namespace {
std::atomic<uint64_t> allocations{0};
}
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* p, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, size);
}
}

namespace {

using namespace benchnet;

// A UDP socket on 127.0.0.1 with room for bursts; inheritable when a child
// process is to use it.
int OpenLoopbackUDP(bool inheritable) {
  int fd = socket(AF_INET, SOCK_DGRAM | (inheritable ? 0 : SOCK_CLOEXEC), 0);
  int size = 7 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

uint16_t PortOf(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// A WireGuard bind over one UDP socket: sends go out at once (loopback never
// blocks a sender for long), received datagrams are drained in batches
// whenever the socket is readable.
class LoopbackUDPBind : public wireguard::Bind {
 public:
  struct Address : wireguard::Endpoint {
    explicit Address(uint16_t port) {
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    std::string DstToString() const override { return "127.0.0.1:" + std::to_string(ntohs(sa.sin_port)); }
    std::vector<uint8_t> DstToBytes() const override {
      auto p = reinterpret_cast<const uint8_t*>(&sa.sin_port);
      return {p, p + sizeof sa.sin_port};
    }
    sockaddr_in sa{};
  };

  LoopbackUDPBind(asio::io_context& io, int fd) : socket_(io, fd) {}

  util::Error Send(std::span<const std::span<uint8_t>> buffers, const wireguard::EndpointPtr& to,
                   size_t offset) override {
    const auto& sa = static_cast<const Address&>(*to).sa;
    for (auto b : buffers) {
      sendto(socket_.native_handle(), b.data() + offset, b.size() - offset, 0, reinterpret_cast<const sockaddr*>(&sa),
             sizeof sa);
    }
    return {};
  }
  util::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view) override {
    return util::Error::New("not used");
  }

  // Hands every received datagram to `device`, as coming from `peer`, and
  // the packets it opens to `glue`.
  void Receive(wireguard::Device& device, wireguard::EndpointPtr peer, netstack::Impl* glue) {
    glue_ = glue;
    Receive(device, peer);
  }
  void Receive(wireguard::Device& device, wireguard::EndpointPtr peer) {
    socket_.async_wait(asio::posix::stream_descriptor::wait_read, [this, &device, peer](boost::system::error_code ec) {
      if (ec) return;
      for (int i = 0; i < 256; ++i) {
        ssize_t n = recv(socket_.native_handle(), datagram_.data(), datagram_.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        std::span<const uint8_t> packet =
            device.Receive(std::span<uint8_t>(datagram_.data(), static_cast<size_t>(n)), peer);
        if (!packet.empty() && glue_) glue_->InjectInbound(packet);
      }
      Receive(device, peer);
    });
  }

 private:
  asio::posix::stream_descriptor socket_;
  netstack::Impl* glue_ = nullptr;
  std::array<uint8_t, 65536> datagram_;
};

// One node's data plane: a stack glue owning `address` behind a WireGuard
// device on `udp_fd` whose only peer is `peer_key` at `peer_port`, reached for
// `peer_prefix`. The device's timers tick every 50 ms.
struct Node {
  Node(asio::io_context& io, int udp_fd, const char* address, const wireguard::Key& private_key,
       const wireguard::Key& peer_key, const char* peer_prefix, uint16_t peer_port)
      : bind(io, udp_fd), device(bind), ticker(io) {
    device.SetPrivateKey(private_key);
    auto peer = std::make_shared<LoopbackUDPBind::Address>(peer_port);
    const std::vector<wireguard::Prefix> allowed{*wireguard::Prefix::Parse(peer_prefix)};
    device.SetPeerLookupFunc([=](const wireguard::Key&) {
      return std::optional<wireguard::PeerConfig>(wireguard::PeerConfig{allowed, {}, peer});
    });
    device.SetPeerByDestinationFunc([=](auto&, auto&, auto) { return std::optional<wireguard::Key>(peer_key); });
    glue = NewGlue(io, address);
    glue->SetWriteToWireGuardBatch([this](std::span<const std::span<const uint8_t>> p) { device.SendPackets(p); });
    (void)device.Up();
    bind.Receive(device, peer, glue.get());
    Tick();
  }
  ~Node() {
    ticker.cancel();
    glue.reset();
    device.Close();
  }
  void Tick() {
    ticker.expires_after(std::chrono::milliseconds(50));
    ticker.async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      device.Tick();
      Tick();
    });
  }

  LoopbackUDPBind bind;
  wireguard::Device device;
  asio::steady_timer ticker;
  std::shared_ptr<netstack::Impl> glue;
};

struct Keys {
  wireguard::Key a = wireguard::GeneratePrivateKey(), b = wireguard::GeneratePrivateKey();
};

void BM_WireGuardTCPStream(benchmark::State& state) {
  asio::io_context io;
  const Keys keys;
  const int fd_a = OpenLoopbackUDP(false), fd_b = OpenLoopbackUDP(false);
  const uint16_t port_a = PortOf(fd_a), port_b = PortOf(fd_b);
  Node a(io, fd_a, "100.64.0.1/32", keys.a, wireguard::PublicKeyOf(keys.b), "100.64.0.2/32", port_b);
  Node b(io, fd_b, "100.64.0.2/32", keys.b, wireguard::PublicKeyOf(keys.a), "100.64.0.1/32", port_a);
  std::unique_ptr<util::Conn> client, server;
  ClaimEveryTCPFlow(*b.glue, [&](std::unique_ptr<util::Conn> c) { server = std::move(c); });
  (void)a.glue->Start({});
  (void)b.glue->Start({});
  ConnectAndStream(state, io, MeshDial(io, a.glue), client, server);
}
BENCHMARK(BM_WireGuardTCPStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- The receiving node in a process of its own ------------------------------
//
// The child is this program run again as "--receiving-node UDP_FD CONTROL_FD".
// The control socket brings it a Setup; the child answers one byte once it
// runs, acknowledges every `chunk` bytes received with one byte on the stream,
// and when the stream ends sends its CPU seconds and its allocations during
// the stream, and exits.

struct Setup {
  wireguard::Key private_key, peer_key;
  uint16_t peer_port;
  uint64_t chunk;
};

bool ReadFull(int fd, void* p, size_t n) {
  auto* c = static_cast<char*>(p);
  while (n > 0) {
    ssize_t r = read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

int RunReceivingNode(int udp_fd, int control_fd) {
  Setup setup;
  if (!ReadFull(control_fd, &setup, sizeof setup)) return 1;
  asio::io_context io;
  Node b(io, udp_fd, "100.64.0.2/32", setup.private_key, setup.peer_key, "100.64.0.1/32", setup.peer_port);
  std::unique_ptr<util::Conn> server;
  bool ended = false;
  uint64_t allocations_at_start = 0;
  auto sink = [&]() -> asio::awaitable<void> {
    allocations_at_start = allocations.load();
    std::vector<char> buf(256 << 10);
    uint64_t pending = 0;
    const char ack = 'k';
    for (;;) {
      auto [ec, n] = co_await server->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      pending += n;
      for (; pending >= setup.chunk; pending -= setup.chunk) {
        co_await asio::async_write(*server, asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
      }
      if (ec) break;
    }
    ended = true;
  };
  ClaimEveryTCPFlow(*b.glue, [&](std::unique_ptr<util::Conn> c) {
    server = std::move(c);
    asio::co_spawn(io, sink(), asio::detached);
  });
  (void)b.glue->Start({});
  const char ready = 'r';
  if (write(control_fd, &ready, 1) != 1) return 1;
  while (!ended) io.run_one();
  const double report[2] = {ProcessCPUSeconds(), double(allocations.load() - allocations_at_start)};
  return write(control_fd, report, sizeof report) == sizeof report ? 0 : 1;
}

void BM_WireGuardTwoProcessTCPStream(benchmark::State& state) {
  const uint64_t chunk = static_cast<uint64_t>(state.range(0));
  const Keys keys;
  const int fd_a = OpenLoopbackUDP(false), fd_b = OpenLoopbackUDP(true);
  const uint16_t port_a = PortOf(fd_a), port_b = PortOf(fd_b);
  int control[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, control);
  fcntl(control[0], F_SETFD, FD_CLOEXEC);
  std::string udp_arg = std::to_string(fd_b), control_arg = std::to_string(control[1]);
  char* argv[] = {const_cast<char*>("/proc/self/exe"), const_cast<char*>("--receiving-node"), udp_arg.data(),
                  control_arg.data(), nullptr};
  pid_t child = -1;
  const int spawned = posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv, environ);
  close(fd_b);
  close(control[1]);
  if (spawned != 0) {
    state.SkipWithError("cannot start the receiving node");
    return;
  }
  const Setup setup{keys.b, wireguard::PublicKeyOf(keys.a), port_a, chunk};
  char ready = 0;
  if (write(control[0], &setup, sizeof setup) != sizeof setup || !ReadFull(control[0], &ready, 1)) {
    state.SkipWithError("the receiving node did not start");
    waitpid(child, nullptr, 0);
    return;
  }

  asio::io_context io;
  Node a(io, fd_a, "100.64.0.1/32", keys.a, wireguard::PublicKeyOf(keys.b), "100.64.0.2/32", port_b);
  (void)a.glue->Start({});
  std::unique_ptr<util::Conn> client;
  auto dial = [&]() -> asio::awaitable<void> {
    auto r = co_await MeshDial(io, a.glue)();
    if (r) client = std::move(*r);
  };
  asio::co_spawn(io, dial(), asio::detached);
  while (!client) io.run_one();

  const std::string data(chunk, 'x');
  const double cpu_start = ProcessCPUSeconds();
  const uint64_t allocations_start = allocations.load();
  for (auto _ : state) {
    bool acked = false, failed = false;
    auto send = [&]() -> asio::awaitable<void> {
      char ack = 0;
      auto [ec, n] = co_await asio::async_write(*client, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
      if (!ec) std::tie(ec, n) = co_await client->async_read_some(asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
      failed = ec || n != 1;
      acked = true;
    };
    asio::co_spawn(io, send(), asio::detached);
    while (!acked) io.run_one();
    if (failed) {
      state.SkipWithError("the stream broke");
      break;
    }
  }
  const double sender_cpu = ProcessCPUSeconds() - cpu_start;
  const double sender_allocations = double(allocations.load() - allocations_start);
  // End the stream and let the FIN out; the child answers with its CPU time.
  client->CloseWrite().IgnoreError();
  double receiver[2] = {0, 0};  // CPU seconds, allocations
  for (pollfd p{control[0], POLLIN, 0}; poll(&p, 1, 0) == 0;) io.run_one_for(std::chrono::milliseconds(10));
  ReadFull(control[0], receiver, sizeof receiver);
  const double receiver_cpu = receiver[0];
  client->Close().IgnoreError();
  close(control[0]);
  waitpid(child, nullptr, 0);

  const double gb = double(state.iterations()) * double(chunk) / 1e9;
  state.SetBytesProcessed(static_cast<int64_t>(gb * 1e9));
  state.counters["cpu_s_per_GB"] = (sender_cpu + receiver_cpu) / gb;
  state.counters["sender_cpu_s_per_GB"] = sender_cpu / gb;
  state.counters["receiver_cpu_s_per_GB"] = receiver_cpu / gb;
  // Full-sized TCP segments of the mesh MTU carry 1240 bytes each.
  const double packets = gb * 1e9 / 1240;
  state.counters["sender_allocs_per_packet"] = sender_allocations / packets;
  state.counters["receiver_allocs_per_packet"] = receiver[1] / packets;
}
BENCHMARK(BM_WireGuardTwoProcessTCPStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_KernelLoopbackTCPStream)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--receiving-node") {
    return RunReceivingNode(std::atoi(argv[2]), std::atoi(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
