// The STUN server's answers per second: the codec alone, and the server on
// one loop thread (one core) answering a client over loopback that keeps a
// window of requests in flight.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "cmd/brimfolio-control/stunserver.h"
#include "net/stun/stun.h"

namespace {

void BM_AnswerRequest(benchmark::State& state) {
  const auto request = stun::Request(stun::NewTxID());
  const auto from = util::netip::AddrPort::Parse("198.51.100.7:40000").value();
  for (auto _ : state) benchmark::DoNotOptimize(controlserver::AnswerSTUN(request, from));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AnswerRequest);

void BM_DropGarbage(benchmark::State& state) {
  std::vector<uint8_t> garbage(64, 0x5a);
  const auto from = util::netip::AddrPort::Parse("198.51.100.7:40000").value();
  for (auto _ : state) benchmark::DoNotOptimize(controlserver::AnswerSTUN(garbage, from));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DropGarbage);

// Requests answered per second by a server on one thread; `window` requests
// are sent before their answers are read.
void BM_ServerOverLoopback(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  boost::asio::io_context io(1);
  auto server = controlserver::STUNServer::Listen(io.get_executor(), "127.0.0.1:0");
  if (!server) {
    state.SkipWithError(server.error().Message().c_str());
    return;
  }
  auto ctx = util::Context::Background(io.get_executor()).WithCancel();
  boost::asio::co_spawn(io, (*server)->Serve(ctx), boost::asio::detached);
  std::thread loop([&io] { io.run(); });

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int size = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons((*server)->LocalAddr().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto request = stun::Request(stun::NewTxID());
  uint8_t buf[256];
  int64_t answered = 0;
  for (auto _ : state) {
    for (int i = 0; i < window; ++i)
      sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    for (int got = 0; got < window;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) break;  // an answer lost: go on with the next window
      if (recv(fd, buf, sizeof buf, 0) > 0) ++got, ++answered;
    }
  }
  state.SetItemsProcessed(answered);
  state.counters["lost"] = static_cast<double>(state.iterations() * window - answered);
  close(fd);
  boost::asio::post(io, [&] { ctx.Cancel(); });
  loop.join();
}
BENCHMARK(BM_ServerOverLoopback)->Arg(1)->Arg(64)->UseRealTime();

}  // namespace
