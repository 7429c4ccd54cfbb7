// What the node's own outbound connections pay per connection for reaching
// the host's network the careful way: a cached name lookup, the staggered
// dial over the lookup's answer, and binding the socket by the routing
// table. Each against the plain connect it wraps, over loopback.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/dnscache/dialer.h"
#include "net/dnscache/resolver.h"
#include "net/netns/netns.h"
#include "util/hostnet.h"

namespace {

namespace asio = boost::asio;
using util::netip::Addr;

// Runs `body` to its end on `io`.
void Run(asio::io_context& io, std::function<asio::awaitable<void>()> body) {
  asio::co_spawn(io, body(), asio::detached);
  io.restart();
  io.run();
}

std::shared_ptr<dnscache::Resolver> FixedResolver(asio::io_context& io, const std::string& ip) {
  dnscache::Resolver::Options o;
  o.Forward = [ip](util::Context, std::string) -> asio::awaitable<util::Result<std::vector<Addr>>> {
    co_return std::vector<Addr>{Addr::Parse(ip).value()};
  };
  return dnscache::Resolver::Create(io.get_executor(), std::move(o));
}

void BM_CachedLookup(benchmark::State& state) {
  asio::io_context io;
  auto resolver = FixedResolver(io, "198.51.100.7");
  for (auto _ : state) {
    Run(io, [&]() -> asio::awaitable<void> {
      auto r = co_await resolver->LookupIP(util::Context::Background(io.get_executor()), "control.example");
      benchmark::DoNotOptimize(r);
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedLookup);

// Opens an IPv4 TCP socket and binds it for 192.0.2.1 by the host's routing
// table: one route lookup and one socket option, against opening alone.
void BM_SocketBinding(benchmark::State& state) {
  const bool bind = state.range(0) != 0;
  const util::Logf discard;
  for (auto _ : state) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (bind) {
      if (auto err = netns::Control("tcp", "192.0.2.1:443", fd, AF_INET, discard)) {
        close(fd);
        state.SkipWithError(err.Message().c_str());
        return;
      }
    }
    close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SocketBinding)->Arg(0)->Arg(1)->ArgNames({"bind"});

// Whole connections to a loopback listener by name: 0 a plain connect to
// the address, 1 through the caching dialer (cached lookup, past-connect
// record) with the socket binding.
void BM_Dial(benchmark::State& state) {
  const bool careful = state.range(0) != 0;
  asio::io_context io;
  std::unique_ptr<util::Listener> listener;
  Run(io, [&]() -> asio::awaitable<void> {
    auto ln = co_await util::ListenTCP(io.get_executor(), "127.0.0.1:0");
    if (ln) listener = std::move(*ln);
  });
  if (!listener) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  const std::string addr = listener->Addr();
  const std::string port = addr.substr(addr.rfind(':') + 1);
  dnscache::DialFunc forward = [](util::Context ctx, std::string,
                                  std::string address) -> asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> {
    co_return co_await util::DialTCP(std::move(ctx), address, {}, netns::DialControl({}));
  };
  auto dialer = dnscache::Dialer::Create(forward, FixedResolver(io, "127.0.0.1"));
  for (auto _ : state) {
    Run(io, [&]() -> asio::awaitable<void> {
      auto ctx = util::Context::Background(io.get_executor());
      const std::string by_name = "control.example:" + port;
      util::Result<std::unique_ptr<util::Conn>> conn = util::Error::New("not dialled");
      if (careful) {
        conn = co_await dialer->DialContext(ctx, "tcp", by_name);
      } else {
        conn = co_await util::DialTCP(ctx, addr);
      }
      auto accepted = co_await listener->Accept();
      if (!conn || !accepted) {
        state.SkipWithError("dial failed");
        co_return;
      }
      (*conn)->Close().IgnoreError();
      (*accepted)->Close().IgnoreError();
    });
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Dial)->Arg(0)->Arg(1)->ArgNames({"careful"});

}  // namespace
