// Load on the control server: many simulated nodes in this one process, each
// with its own machine key and control channel, speaking the real protocol
// (Noise, HTTP/2, registration, a streamed map) to a brimfolio-control that
// this program starts. It reports the registration rate, how long one node's
// change takes to reach every other node's stream, the server's memory and
// CPU, and the sizes of full maps and deltas; then the nodes disconnect and
// reconnect in waves.
//
// Usage: bench_control_load [--nodes N] [--waves W] [--control PATH]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/brimfolio-control/mapframe.h"
#include "cmd/brimfolio-control/registration_test.h"
#include "control/lx2021/lx2021.h"
#include "support/process.h"
#include "testing/loop.h"
#include "util/hostnet.h"
#include "util/jsoncodec/jsoncodec.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// This key is given to the server with --authkey and is sent in every RegisterReq, so every
// simulated registration uses it.
constexpr char kAuthKey[] = "load-test-key";
// The endpoint the changing node reports; its text marks the delta.
constexpr char kMarker[] = "192.0.2.77:4242";
// Registrations and poll starts in flight at once.
constexpr int kConcurrency = 64;

// Defaults: 1000 nodes and 2 waves. The server binary comes from the BRIMFOLIO_CONTROL build macro
// unless --control overrides it.
struct Options {
  int nodes = 1000;
  int waves = 2;
  std::string control = BRIMFOLIO_CONTROL;
};

// Per-node state. `client` stays null until Connect succeeds, and StopPoll resets it. `got_first`
// is cleared by every StartPoll, so each reconnect counts a new first map. `got_delta` is never
// cleared, so only the first message carrying kMarker is timed.
struct SimNode {
  key::MachinePrivate machine = key::NewMachine();
  key::NodePrivate node = key::NewNode();
  key::DiscoPublic disco = key::NewDisco().Public();
  std::string hostname;
  std::shared_ptr<lx2021::Client> client;
  std::optional<util::Context> poll_ctx;
  // Set once the map request returns 200; cleared when ReadPoll's read loop ends.
  bool polling = false;
  bool got_first = false;
  size_t first_bytes = 0;
  std::optional<Clock::time_point> got_delta;
  size_t delta_bytes = 0;
};

struct ServerUsage {
  double rss_mib = 0;
  double cpu_seconds = 0;
};

// Reads /proc. VmRSS is in kB, so "VmRSS:   204800 kB" gives stod 204800 and 200.0 MiB. If a file
// cannot be read, the matching field stays 0.
ServerUsage UsageOf(pid_t pid) {
  ServerUsage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) u.rss_mib = std::stod(line.substr(6)) / 1024.0;
  }
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The fields after the command's closing parenthesis; utime and stime are
  // the 12th and 13th of them.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields((std::istream_iterator<std::string>(rest)), {});
  // With fewer than 13 fields, cpu_seconds stays 0. Otherwise the ticks are divided by the clock
  // rate: for example, 250 + 50 ticks at 100 per second give 3.0 s.
  if (fields.size() > 12) {
    u.cpu_seconds = static_cast<double>(std::stoll(fields[11]) + std::stoll(fields[12])) /
                    static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return u;
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

class Load {
 public:
  // Creates opts.nodes nodes named sim0, sim1, and so on. root_ is the context for every request
  // except the map streams.
  Load(asio::io_context& io, Options opts, std::string url, key::MachinePublic server)
      : io_(io),
        opts_(std::move(opts)),
        url_(std::move(url)),
        server_(server),
        root_(util::Context::Background(io.get_executor())) {
    for (int i = 0; i < opts_.nodes; ++i) {
      nodes_.push_back(std::make_unique<SimNode>());
      nodes_.back()->hostname = "sim" + std::to_string(i);
    }
  }

  std::vector<std::unique_ptr<SimNode>>& nodes() { return nodes_; }
  // Only coroutines on the one loop update these counters. failures counts every failed connect,
  // request or first-map wait.
  int firsts = 0, deltas = 0, failures = 0;

  // Runs `step` for every node in `which`, kConcurrency at a time.
  asio::awaitable<void> ForEach(std::vector<SimNode*> which, std::function<asio::awaitable<void>(SimNode&)> step) {
    // kConcurrency workers share one cursor, and each pulls the next node until none are left. The
    // shared state sits in shared_ptrs because the workers are detached. `which` is taken by
    // reference; that holds because this frame waits on `done`, and only the last worker to finish
    // sets it. With fewer nodes than workers, the extra workers finish at once.
    auto next = std::make_shared<size_t>(0);
    auto running = std::make_shared<int>(0);
    auto done = std::make_shared<util::Event>(io_.get_executor());
    for (int w = 0; w < kConcurrency; ++w) {
      ++*running;
      asio::co_spawn(
          io_,
          [next, running, done, &which, step]() -> asio::awaitable<void> {
            while (*next < which.size()) {
              SimNode* n = which[(*next)++];
              co_await step(*n);
            }
            if (--*running == 0) done->Set();
          },
          asio::detached);
    }
    (void)co_await done->Wait();
  }

  // On failure n.client keeps its old value (null on first use), and the caller checks it.
  asio::awaitable<void> Connect(SimNode& n) {
    lx2021::ClientOpts o;
    o.ServerURL = url_;
    o.PrivKey = n.machine;
    o.ServerPubKey = server_;
    o.Dialer = [](const util::Context& ctx, const std::string& a) { return util::DialTCP(ctx, a); };
    auto client = lx2021::Client::New(o);
    if (!client) {
      ++failures;
      co_return;
    }
    n.client = *client;
  }

  // Counts one failure for any of these: a failed connect, a non-200 status, a body that cannot be
  // read (at most 1 MiB is read), a body that does not decode, or a non-empty Error field.
  asio::awaitable<void> Register(SimNode& n) {
    co_await Connect(n);
    if (!n.client) co_return;
    std::string body = util::jsoncodec::Marshal(controlserver::RegisterReq(n.node.Public(), kAuthKey, n.hostname));
    std::string path = "/machine/register";
    auto resp = co_await n.client->Post(root_, std::move(path), std::move(body), n.node.Public());
    if (!resp || (*resp)->status != 200) {
      ++failures;
      co_return;
    }
    auto all = co_await (*resp)->body().ReadAll(root_, 1 << 20);
    auto answer = all ? util::jsoncodec::Unmarshal<lantcfg::RegisterResponse>(*all)
                      : util::Result<lantcfg::RegisterResponse>(all.error());
    if (!answer || !answer->Error.empty()) ++failures;
  }

  // stream=true asks for the long poll with peers. stream=false with OmitPeers is the one-shot
  // update that Change sends. Sizes reported later are zstd-compressed.
  lantcfg::MapRequest MapReq(const SimNode& n, bool stream, std::vector<util::netip::AddrPort> endpoints) const {
    lantcfg::MapRequest r;
    r.NodeKey = n.node.Public();
    r.DiscoKey = n.disco;
    r.Stream = stream;
    r.KeepAlive = true;
    r.Compress = "zstd";
    r.OmitPeers = !stream;
    r.Endpoints = std::move(endpoints);
    lantcfg::Hostinfo hi;
    hi.Hostname = n.hostname;
    hi.OS = "linux";
    r.Hostinfo = hi;
    return r;
  }

  // Starts the node's map stream; returns once its first message is in, and
  // leaves a task reading the rest.
  asio::awaitable<void> StartPoll(SimNode& n) {
    // Reconnects when StopPoll has dropped the channel, as it does between waves.
    if (!n.client) co_await Connect(n);
    if (!n.client) co_return;
    // Each stream gets its own cancelable context, so StopPoll ends only this node's stream.
    n.poll_ctx = root_.WithCancel();
    n.got_first = false;
    // Every node reports this same fixed endpoint; only the changer's later request carries
    // kMarker.
    std::string body = util::jsoncodec::Marshal(MapReq(n, true, {*util::netip::AddrPort::Parse("192.0.2.1:41641")}));
    std::string path = "/machine/map";
    auto resp = co_await n.client->Post(*n.poll_ctx, std::move(path), std::move(body), n.node.Public());
    if (!resp || (*resp)->status != 200) {
      ++failures;
      co_return;
    }
    n.polling = true;
    auto first = std::make_shared<util::Event>(io_.get_executor());
    // The detached ReadPoll shares ownership of the response, so the response outlives StartPoll.
    std::shared_ptr<http2::Response> shared(std::move(*resp));
    asio::co_spawn(io_, ReadPoll(n, shared, first), asio::detached);
    // Waits up to 120 s for the first map; a truthy result from Wait is counted as a failure.
    util::Context limit = root_.WithTimeout(120s);
    if (co_await first->Wait(&limit)) ++failures;
  }

  // Accumulates chunks and splits them into frames: a 4-byte length followed by the payload. The
  // length is read little-endian (buf[3] is the high byte), so bytes 10 01 00 00 give 272 and a
  // 276-byte frame. A partial frame waits for the next chunk. The loop ends when Read fails, for
  // example after StopPoll cancels the context.
  asio::awaitable<void> ReadPoll(SimNode& n, std::shared_ptr<http2::Response> resp,
                                 std::shared_ptr<util::Event> first) {
    std::string buf;
    for (;;) {
      auto chunk = co_await resp->body().Read(*n.poll_ctx);
      if (!chunk) break;
      buf += *chunk;
      while (buf.size() >= 4) {
        uint32_t len = 0;
        for (int i = 3; i >= 0; --i) len = (len << 8) | static_cast<uint8_t>(buf[i]);
        if (buf.size() - 4 < len) break;
        const size_t size = 4 + size_t(len);
        if (!n.got_first) {
          // The full map is counted, not read: decoding it is the node's
          // cost, measured by bench_netmap.
          n.got_first = true;
          n.first_bytes = size;
          ++firsts;
          first->Set();
        } else if (!n.got_delta) {
          // Only messages after the first, and only until the marker has been seen, are unframed
          // and searched; every other frame is dropped unread.
          auto m = controlserver::UnframeMapMessage(std::string_view(buf).substr(0, size), true);
          if (m && m->json.find(kMarker) != std::string::npos) {
            n.got_delta = Clock::now();
            n.delta_bytes = size;
            ++deltas;
          }
        }
        buf.erase(0, size);
      }
    }
    n.polling = false;
  }

  // Cancelling ends ReadPoll's pending Read. Resetting the client makes the next StartPoll open a
  // new channel. It does nothing harmful on a node that never connected.
  void StopPoll(SimNode& n) {
    if (n.poll_ctx) n.poll_ctx->Cancel();
    if (n.client) n.client->Close();
    n.client.reset();
  }

  // Sends over the node's existing channel, which a successful StartPoll has left open.
  asio::awaitable<bool> Change(SimNode& n) {
    std::string body = util::jsoncodec::Marshal(MapReq(n, false, {*util::netip::AddrPort::Parse(kMarker)}));
    std::string path = "/machine/map";
    auto resp = co_await n.client->Post(root_, std::move(path), std::move(body), n.node.Public());
    co_return resp && (*resp)->status == 200;
  }

 private:
  asio::io_context& io_;
  Options opts_;
  std::string url_;
  key::MachinePublic server_;
  util::Context root_;
  std::vector<std::unique_ptr<SimNode>> nodes_;
};

// The pointers are borrowed; Load's nodes_ owns the nodes for its whole lifetime.
std::vector<SimNode*> All(Load& load) {
  std::vector<SimNode*> out;
  for (auto& n : load.nodes()) out.push_back(n.get());
  return out;
}

// Raises the soft descriptor limit to the hard limit, then requires room for the nodes plus 256
// more. A hard limit of 1024, for example, allows at most 768 nodes.
int Run(const Options& opts) {
  // One descriptor per channel here and one per channel in the server.
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur < static_cast<rlim_t>(opts.nodes) + 256) {
    std::fprintf(stderr, "bench_control_load: %d nodes need more descriptors than the limit of %llu\n", opts.nodes,
                 static_cast<unsigned long long>(lim.rlim_cur));
    return 1;
  }

  // A per-process directory, wiped both before the server starts and after it stops.
  const fs::path dir = fs::temp_directory_path() / ("bench-control-load-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  testsupport::Process server("control", opts.control,
                              {"--state-dir", (dir / "state").string(), "--listen", "127.0.0.1:0", "--authkey",
                               kAuthKey, "--stun-listen", "off", "--max-connections", "0",
                               "--max-connections-per-address", "0"},
                              (dir / "control.stderr").string());
  // The server's "ready" event supplies the machine_key and control_url that every channel needs;
  // the wait gives up after 20 s.
  auto ready = server.WaitEvent("ready", 20s);
  if (!ready) {
    std::fprintf(stderr, "bench_control_load: the control server did not start\n%s", server.Describe().c_str());
    return 1;
  }
  auto machine = key::MachinePublic::Parse(testsupport::Str(*ready, "machine_key"));
  if (!machine) {
    std::fprintf(stderr, "bench_control_load: bad machine key in the ready line\n");
    return 1;
  }

  // One thread runs this loop, so Load's counters and node state need no locks.
  asio::io_context io(1);
  Load load(io, opts, testsupport::Str(*ready, "control_url"), *machine);
  int status = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const int n = opts.nodes;
        std::printf("nodes: %d\n", n);

        std::vector<SimNode*> all = All(load);
        std::function<asio::awaitable<void>(SimNode&)> reg_step = [&](SimNode& s) { return load.Register(s); };
        std::function<asio::awaitable<void>(SimNode&)> poll_step = [&](SimNode& s) { return load.StartPoll(s); };
        auto t0 = Clock::now();
        co_await load.ForEach(all, reg_step);
        const double reg = Seconds(Clock::now() - t0);
        std::printf("registration: %.1f s, %.0f nodes/s\n", reg, n / reg);

        t0 = Clock::now();
        co_await load.ForEach(all, poll_step);
        std::printf("all polling: %.1f s (%d first maps)\n", Seconds(Clock::now() - t0), load.firsts);
        // Let the online changes of the last nodes settle.
        std::function<bool()> never = [] { return false; };
        co_await brimtest::WaitUntil(never, 3s);
        // This snapshot lets the later CPU difference cover only the fan-out of one change.
        const ServerUsage before = UsageOf(server.pid());
        std::vector<double> sizes;
        for (auto& s : load.nodes()) sizes.push_back(static_cast<double>(s->first_bytes));
        std::printf("full map: %.0f bytes compressed for %d peers (the last node's)\n",
                    static_cast<double>(load.nodes().back()->first_bytes), n - 1);
        std::printf("server: %.1f MiB resident, %.1f CPU s so far\n", before.rss_mib, before.cpu_seconds);

        // One node changes its endpoints; every other stream must carry it.
        SimNode& changer = *load.nodes().front();
        const auto changed_at = Clock::now();
        if (!co_await load.Change(changer)) {
          std::fprintf(stderr, "bench_control_load: the change was refused\n");
          status = 1;
          co_return;
        }
        std::function<bool()> all_heard = [&] { return load.deltas >= n - 1; };
        co_await brimtest::WaitUntil(all_heard, 120s);
        const ServerUsage after = UsageOf(server.pid());
        std::vector<double> latencies, delta_sizes;
        for (auto& s : load.nodes()) {
          // Latency is measured in milliseconds from just before the change was sent, for every
          // node except the changer that saw the marker.
          if (s.get() == &changer || !s->got_delta) continue;
          latencies.push_back(Seconds(*s->got_delta - changed_at) * 1000);
          delta_sizes.push_back(static_cast<double>(s->delta_bytes));
        }
        std::printf("delta reached %zu of %d streams: median %.1f ms, p99 %.1f ms, last %.1f ms\n", latencies.size(),
                    n - 1, Percentile(latencies, 0.5), Percentile(latencies, 0.99), Percentile(latencies, 1.0));
        std::printf("delta: %.0f bytes compressed; server CPU for the fan-out %.3f s\n", Percentile(delta_sizes, 0.5),
                    after.cpu_seconds - before.cpu_seconds);
        // The run fails if any other node's stream missed the change within the wait.
        if (static_cast<int>(latencies.size()) < n - 1) status = 1;

        // Waves: half the nodes go away and come back.
        for (int w = 0; w < opts.waves; ++w) {
          std::vector<SimNode*> wave;
          // Even waves take the even indexes and odd waves the odd ones: with n=5, wave 1 is 0, 2,
          // 4 and wave 2 is 1, 3.
          for (int i = w % 2; i < n; i += 2) wave.push_back(load.nodes()[i].get());
          for (SimNode* s : wave) load.StopPoll(*s);
          // Snapshot, so that the count printed is only this wave's own first maps.
          const int firsts = load.firsts;
          t0 = Clock::now();
          co_await load.ForEach(wave, poll_step);
          std::printf("wave %d: %zu nodes back in %.1f s (%d first maps)\n", w + 1, wave.size(),
                      Seconds(Clock::now() - t0), load.firsts - firsts);
        }
        const ServerUsage end = UsageOf(server.pid());
        std::printf("server: %.1f MiB resident, %.1f CPU s in all\n", end.rss_mib, end.cpu_seconds);
        if (load.failures > 0) {
          std::fprintf(stderr, "bench_control_load: %d requests failed\n", load.failures);
          status = 1;
        }
        // Cancels every stream so the ReadPoll tasks can end before the loop is stopped.
        for (auto& s : load.nodes()) load.StopPoll(*s);
      },
      [&](std::exception_ptr e) {
        // The loop is stopped outright, since detached tasks may still be waiting.
        if (e) status = 1;
        io.stop();
      });
  io.run();
  // The server gets SIGTERM only after the loop has returned.
  server.Signal(SIGTERM);
  fs::remove_all(dir);
  return status;
}

}  // namespace

// An unknown flag, or a flag without a value, prints usage and exits with 2. atoi yields 0 for
// text that is not a number, so such a --nodes value fails the check below.
int main(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool more = i + 1 < argc;
    if (a == "--nodes" && more) {
      opts.nodes = std::atoi(argv[++i]);
    } else if (a == "--waves" && more) {
      opts.waves = std::atoi(argv[++i]);
    } else if (a == "--control" && more) {
      opts.control = argv[++i];
    } else {
      std::fprintf(stderr, "Usage: bench_control_load [--nodes N] [--waves W] [--control PATH]\n");
      return 2;
    }
  }
  // The delta test needs one changer and at least one node listening.
  if (opts.nodes < 2) {
    std::fprintf(stderr, "bench_control_load: --nodes must be at least 2\n");
    return 2;
  }
  return Run(opts);
}
