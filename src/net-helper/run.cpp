/*
 * Runs the whole program as one coroutine. run reads the options and LX_UP_TIMEOUT and rejects
 * usage errors before any node exists. It then brings the node up under a deadline, opens the
 * serve and connect rules, and polls the peer list until an interrupt cancels the run context. At
 * the stop it closes the node and waits for the accept loops. Forwarding shares the run context,
 * the node, the event writer and a TaskCounter with those loops: each loop is added when started
 * and marked done when its coroutine ends, and the stop waits on that counter.
 */
#include "net-helper/run.h"

#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "control/controlclient/duration.h"
#include "net-helper/forward.h"
#include "net-helper/hostname.h"
#include "net-helper/options.h"
#include "net-helper/peers.h"
#include "net-helper/task_counter.h"
#include "util/format.h"
#include "util/hostnet.h"
#include "util/version.h"

namespace nethelper {

namespace {

using Clock = std::chrono::steady_clock;

// What the rules share with the tasks they start.
struct Forwarding {
  // Cancelling this context ends the peer poll, and the accept loops are given it too.
  util::Context runCtx;
  std::shared_ptr<lxnet::Node> node;
  EventWriter events;
  // Shared, so the completion handlers of the spawned loops keep the counter alive.
  std::shared_ptr<TaskCounter> acceptLoops;
};

void startAcceptLoop(Forwarding& fw, std::unique_ptr<util::Listener> listener, ConnHandler handler) {
  // The count rises before the spawn, so Wait can never see zero while a loop is still about to
  // start.
  fw.acceptLoops->Add();
  auto loop = acceptLoop(fw.runCtx, std::move(listener), std::move(handler), fw.events);
  // Done runs whether the loop returns or throws, because the exception is ignored.
  asio::co_spawn(fw.runCtx.executor(), std::move(loop), [counter = fw.acceptLoops](std::exception_ptr) {
    counter->Done();
  });
}

// One forwarding rule split at its first "=".
struct Rule {
  std::string left, right;
};

struct Rules {
  std::vector<Rule> serve, connect;
};

// Splits every rule at its first "=". A rule without one is a usage error,
// reported before the node is created: it never registers (perhaps spending a
// one-off key) only to stop at a typing mistake.
std::optional<Rules> splitRules(const Options& options, const EventWriter& events) {
  Rules rules;
  // Stops at the first bad value, after emitting exactly one "error" event with that stage.
  auto split = [&](const multiFlag& values, std::string_view stage, std::vector<Rule>& out) {
    for (const auto& value : values.values()) {
      Rule rule;
      if (!splitRule(value, rule.left, rule.right)) {
        std::string message = "bad --" + std::string(stage) + " value: " + value;
        events.emit("error", {{"stage", std::string(stage)}, {"message", message}});
        return false;
      }
      out.push_back(std::move(rule));
    }
    return true;
  };
  // Serve values are checked first, so a bad serve value is reported even when a later connect
  // value is also bad.
  if (!split(options.Serve, "serve", rules.serve) || !split(options.Connect, "connect", rules.connect))
    return std::nullopt;
  return rules;
}

// Opens every serve rule, then every connect rule; an exit status when one fails.
asio::awaitable<std::optional<int>> openRules(Forwarding& fw, const Rules& rules) {
  for (const auto& [meshPort, target] : rules.serve) {
    // A mesh port such as "8080" is listened on as ":8080" on the node.
    auto listener = co_await fw.node->Listen("tcp", ":" + meshPort);
    if (!listener) {
      fw.events.emit("error", {{"stage", "serve"}, {"message", listener.error().Message()}});
      // Rules opened before this one keep running until the caller cancels runCtx.
      co_return 1;
    }
    fw.events.emit("serving", {{"mesh_port", meshPort}, {"target", target}});
    // The handler holds its own copies, so it stays valid for as long as the accept loop runs.
    startAcceptLoop(fw, std::move(*listener), [events = fw.events, target](std::unique_ptr<util::Conn> conn) {
      return handleInbound(events, target, std::move(conn));
    });
  }
  for (const auto& [localAddr, peer] : rules.connect) {
    // Connect rules listen on this host and dial the peer through the node for each accepted
    // connection.
    auto listener = co_await util::ListenTCP(fw.runCtx.executor(), localAddr);
    if (!listener) {
      fw.events.emit("error", {{"stage", "connect"}, {"message", listener.error().Message()}});
      co_return 1;
    }
    fw.events.emit("forwarding", {{"local", localAddr}, {"peer", peer}});
    startAcceptLoop(fw, std::move(*listener),
                    [runCtx = fw.runCtx, node = fw.node, events = fw.events, peer](std::unique_ptr<util::Conn> conn) {
                      return handleOutbound(runCtx, node, events, peer, std::move(conn));
                    });
  }
  co_return std::nullopt;
}

// Reads the status now and on every tick until the run context ends, and
// emits "peers" whenever the list differs from the last one emitted.
asio::awaitable<void> pollPeers(util::Context runCtx, std::shared_ptr<lxnet::StatusClient> client,
                                EventWriter events, Clock::duration interval) {
  PeerListWatch watch;
  asio::steady_timer ticker(runCtx.executor());
  // The first read happens at once, and later reads are spaced by the interval.
  Clock::time_point next = Clock::now();
  while (!runCtx.Done()) {
    // A failed status read is skipped, and the next tick tries again.
    if (auto status = co_await client->Status(runCtx)) {
      if (auto changed = watch.Update(*status)) events.emit("peers", {{"peers", RawJSON{*changed}}});
    }
    next += interval;
    // For example, with a 10 s interval and a 25 s read, `next` is already past, so it becomes now
    // plus 10 s instead of firing twice in a row.
    if (next < Clock::now()) next = Clock::now() + interval;  // a slow read drops ticks, never bunches them
    ticker.expires_at(next);
    // The timer wait is tied to runCtx, so a cancellation ends the wait and the loop condition is
    // checked again.
    util::CancelScope scope(runCtx);
    co_await ticker.async_wait(scope.token());
  }
}

}  // namespace

asio::awaitable<int> run(Environment env) {
  auto executor = co_await asio::this_coro::executor;
  const EventWriter& events = env.events;

  Options options;
  // The environment key becomes a default: --authkey overrides it, and usage never shows it
  // because the flag is secret.
  options.AuthKey = env.authkeyFromEnv;
  // Captured before parsing, so usage lists the defaults and not what the user typed.
  const Options defaults = options;
  ParseResult parsed = parseOptions(env.args, options);
  if (parsed.status == ParseStatus::Help) {
    env.writeStdout(usage(defaults));
    co_return 0;
  }
  if (parsed.status == ParseStatus::Error) {
    env.writeStderr(parsed.message + "\n" + usage(defaults));
    co_return 2;
  }
  // The version is handled only after a successful parse, so "--version --nope" is still a usage
  // error. It comes before the required-options check, so --version works alone.
  if (options.Version) {
    env.writeStdout(util::VersionLine("brimfolio-net") + "\n");
    co_return 0;
  }
  if (options.ControlURL.empty() || options.StateDir.empty()) {
    env.writeStderr("brimfolio-net: --control-url and --state-dir are required\n" + usage(defaults));
    co_return 2;
  }

  if (!env.upTimeoutFromEnv.empty()) {
    auto timeout = controlclient::ParseDuration(env.upTimeoutFromEnv);
    // "soon" fails to parse and reports the parser's message; "0s" and "-5s" parse but are
    // rejected as not positive.
    if (!timeout || *timeout <= std::chrono::nanoseconds::zero()) {
      env.writeStderr(util::Sprintf("brimfolio-net: invalid LX_UP_TIMEOUT %q: %s\n", env.upTimeoutFromEnv,
                                    timeout ? "must be positive" : timeout.error().Message()));
      co_return 2;
    }
    env.upTimeout = std::chrono::duration_cast<Clock::duration>(*timeout);
  }

  std::optional<Rules> rules = splitRules(options, events);
  // The "error" event has already been emitted, and no node has been created.
  if (!rules) co_return 2;

  // The system host name is only asked for without --hostname; either way, "My Box" becomes
  // "my-box".
  std::string hostname = sanitizeHostname(options.Hostname.empty() ? env.systemHostname() : options.Hostname);

  lxnet::Config config;
  config.Dir = options.StateDir;
  config.Hostname = hostname;
  config.ControlURL = options.ControlURL;
  config.AuthKey = options.AuthKey;
  // The library's own log goes to stderr only with --verbose, while UserLogf lines always become
  // "log" events.
  if (options.Verbose) {
    config.Logf = util::Logf([write = env.writeStderr](std::string_view line) { write(std::string(line) + "\n"); });
  }
  config.UserLogf = util::Logf([events](std::string_view line) { events.emit("log", {{"message", std::string(line)}}); });
  std::shared_ptr<lxnet::Node> node = env.newNode(std::move(config));

  util::Context runCtx = util::Context::Background(executor).WithCancel();
  // Registered only after the node exists, and it cancels runCtx. upCtx derives from runCtx, so an
  // interrupt during Up ends it with "context canceled".
  std::shared_ptr<void> interrupts = env.watchInterrupts(executor, [runCtx] { runCtx.Cancel(); });

  events.emit("starting", {{"control_url", options.ControlURL}, {"hostname", hostname}});

  // Up is bounded by upTimeout, 90 s unless LX_UP_TIMEOUT replaced it.
  util::Context upCtx = runCtx.WithTimeout(env.upTimeout);
  auto status = co_await node->Up(upCtx);
  // Cancelling after Up returns releases the deadline's timer.
  upCtx.Cancel();
  if (!status) {
    events.emit("error", {{"stage", "up"}, {"message", status.error().Message()}});
    // The node is not closed on this path, and no "stopping" event is emitted.
    co_return 1;
  }
  events.emit("up", {{"name", status->Self.HostName},
                     {"dns", trimTrailingDot(status->Self.DNSName)},
                     {"ips", addrTexts(status->LanternixIPs)}});

  Forwarding fw{runCtx, node, events, std::make_shared<TaskCounter>(executor)};
  if (auto failed = co_await openRules(fw, *rules)) {
    runCtx.Cancel();  // the rules already open stop with the program
    co_return *failed;
  }

  // Without a status client, nothing is polled, and the run simply waits for its context to be
  // cancelled.
  if (auto client = node->LocalClient()) {
    co_await pollPeers(runCtx, std::move(*client), events, env.pollInterval);
  } else {
    co_await runCtx.Wait();
  }

  events.emit("stopping");
  // Any close error is ignored so that the stop continues to wait for the loops.
  node->Close().IgnoreError();
  co_await fw.acceptLoops->Wait();
  // The interrupt registration is dropped last, after every accept loop has finished.
  interrupts.reset();
  co_return 0;
}

}  // namespace nethelper
