/*
 * Runs `run` in-process on one event loop through Harness. Harness supplies an Environment whose
 * node is a TestNode, whose event writer parses and stores each JSON line, whose output goes into
 * strings, and whose interrupt watch hands its callback to the test. The tests check exit statuses
 * and messages for usage and start-up failures, help and version output, the up deadline and
 * interrupts, and one full run. That run covers start-up order, peer-change reports, inbound and
 * outbound forwarding, a failing dial and the orderly stop.
 */
#include "net-helper/run.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "net-helper/testnode.h"
#include "testing/loop.h"
#include "testing/platform.h"
#include "testing/stream.h"
#include "util/hostnet.h"
#include "util/json.h"

namespace nethelper {
namespace {

using namespace std::chrono_literals;
using brimtest::ReadAll;
using brimtest::ReadError;
using brimtest::RunLoop;
using brimtest::Sleep;
using brimtest::WaitUntil;
using brimtest::WriteAll;
using testnode::TestNode;

// The two required options; withBase appends more arguments after them.
const std::vector<std::string> kBase = {"--control-url=http://control.test", "--state-dir=/var/lib/bf"};

std::vector<std::string> withBase(std::vector<std::string> more) {
  std::vector<std::string> args = kBase;
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Runs the front end in-process over a TestNode and records what it says.
struct Harness {
  // Stored in the order they were emitted, each already parsed from its line.
  std::vector<boost::json::object> events;
  std::string stderrText, stdoutText;
  // Set only when run creates a node; it stays null when run stops before that point.
  std::shared_ptr<TestNode> node;
  std::function<void(TestNode&)> setup;
  std::function<void()> interrupt;
  // Set by the deleter of the handle that watchInterrupts returns, once run drops it.
  bool interruptsReleased = false;
  // Copied into the Environment; with upTimeoutFromEnv empty, this 90 s value is the deadline for
  // Up.
  std::chrono::milliseconds upTimeout{90'000};
  std::string upTimeoutFromEnv;
  int status = -1;

  Environment env(std::vector<std::string> args) {
    Environment e{
        .args = std::move(args),
        .authkeyFromEnv = "key-from-env",
        .systemHostname = [] { return std::string("Host.Example"); },
        .newNode =
            [this](lxnet::Config config) {
              node = std::make_shared<TestNode>(std::move(config));
              // The setup runs before run sees the node, so cases can set results such as upResult
              // or listenError.
              if (setup) setup(*node);
              return std::shared_ptr<lxnet::Node>(node);
            },
        .events = EventWriter([this](std::string_view line) {
          // Every line is one JSON object with "event" and "time".
          EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
          // Each line must parse as a JSON object, and a failure ends this write's checks.
          auto v = util::json::Parse(line);
          ASSERT_TRUE(v && v->is_object()) << line;
          EXPECT_TRUE(v->as_object().contains("event") && v->as_object().contains("time")) << line;
          events.push_back(v->as_object());
        }),
        .writeStderr = [this](std::string_view text) { stderrText += text; },
        .writeStdout = [this](std::string_view text) { stdoutText += text; },
        .watchInterrupts =
            [this](asio::any_io_executor, std::function<void()> fn) {
              interrupt = std::move(fn);
              // A null handle with a deleter: the deleter still runs when the last copy is
              // dropped, which records the release.
              return std::shared_ptr<void>(nullptr, [this](void*) { interruptsReleased = true; });
            },
        .pollInterval = std::chrono::milliseconds(10),
    };
    // These overwrite the Environment's own defaults with the harness fields that a test may have
    // changed.
    e.upTimeout = upTimeout;
    e.upTimeoutFromEnv = upTimeoutFromEnv;
    return e;
  }

  // Runs the program beside `body` until both have finished.
  void runWith(std::vector<std::string> args,
               std::function<asio::awaitable<void>(asio::io_context&)> body = nullptr) {
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      bool done = false;
      // run is spawned beside `body`, so the body can interrupt or inspect while run is still
      // going.
      asio::co_spawn(io, run(env(args)), [&](std::exception_ptr, int s) {
        status = s;
        done = true;
      });
      if (body) co_await body(io);
      // The loop keeps running after the body returns, until run's completion handler has been
      // called.
      EXPECT_TRUE(co_await WaitUntil([&] { return done; }));
    });
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    // The event names in emit order, for comparing whole sequences.
    for (const auto& e : events) out.emplace_back(e.at("event").as_string());
    return out;
  }
  std::vector<boost::json::object> named(std::string_view name) const {
    std::vector<boost::json::object> out;
    for (const auto& e : events)
      if (e.at("event").as_string() == name) out.push_back(e);
    return out;
  }
};

// A running node with one IPv4 and one IPv6 address, and a DNS name whose trailing dot the "up"
// event must drop.
ipnstate::Status runningStatus() {
  ipnstate::Status st;
  st.BackendState = "Running";
  st.Self.HostName = "my-box";
  st.Self.DNSName = "my-box.mesh.example.";
  st.LanternixIPs = {*util::netip::Addr::Parse("100.64.0.1"), *util::netip::Addr::Parse("fd7a:115c:a1e0::1")};
  return st;
}

// An address on loopback that nothing listens on right now.
std::string freeLoopbackAddr() {
  asio::io_context io;
  // Port 0 makes the system choose a port. The acceptor closes on return, so the address is free
  // for run to bind.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return util::EndpointString(a.local_endpoint());
}

TEST(Run, ExitStatusesAndErrorsBeforeServing) {
  asio::io_context busyIo;
  // Held open for the whole test, so binding to busyAddr fails with "address already in use".
  asio::ip::tcp::acceptor busy(busyIo, {asio::ip::make_address("127.0.0.1"), 0});
  std::string busyAddr = util::EndpointString(busy.local_endpoint());
  // The stderr text for a missing required option starts with this line, followed by the usage.
  const std::string required = "brimfolio-net: --control-url and --state-dir are required\nUsage of brimfolio-net:\n";

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(TestNode&)> setup;
    int status;
    std::string stderrPrefix;
    std::vector<std::string> events;
    std::string lastMessage;  // of the final "error" event
  } cases[] = {
      {"no options", {}, nullptr, 2, required, {}, ""},
      {"no state dir", {"--control-url=x"}, nullptr, 2, required, {}, ""},
      {"unknown option", {"--nope"}, nullptr, 2, "flag provided but not defined: -nope\nUsage of", {}, ""},
      {"up fails", kBase,
       [](TestNode& n) { n.upResult = util::Error::New("lxnet.Up: backend: invalid key: not found"); }, 1, "",
       {"starting", "error"}, "lxnet.Up: backend: invalid key: not found"},
      // Found before the node exists, so no key is spent on a usage error.
      {"serve without =", withBase({"--serve", "8080"}), nullptr, 2, "", {"error"}, "bad --serve value: 8080"},
      {"connect without =", withBase({"--serve=1=a:1", "--connect", "9000"}), nullptr, 2, "", {"error"},
       "bad --connect value: 9000"},
      {"later serve without =", withBase({"--serve=1=a:1", "--serve=2", "--connect=3=b:1"}), nullptr, 2, "",
       {"error"}, "bad --serve value: 2"},
      {"mesh listener fails", withBase({"--serve=99999=a:1"}),
       [](TestNode& n) { n.listenError = util::Error::New("invalid port: 99999"); }, 1, "",
       {"starting", "up", "error"}, "invalid port: 99999"},
      {"local listener fails", withBase({"--connect", busyAddr + "=db:1"}), nullptr, 1, "",
       {"starting", "up", "error"}, "listen tcp " + busyAddr + ": bind: address already in use"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // Each node comes up running unless the case's own setup overrides upResult afterwards.
    h.setup = [&c](TestNode& n) {
      n.upResult = runningStatus();
      if (c.setup) c.setup(n);
    };
    h.runWith(c.args);
    EXPECT_EQ(h.status, c.status);
    // Only a prefix is compared because the full usage follows the message.
    EXPECT_EQ(h.stderrText.substr(0, c.stderrPrefix.size()), c.stderrPrefix);
    if (c.stderrPrefix.empty()) {
      // Failures after parsing go out as events, so stderr stays empty for them.
      EXPECT_EQ(h.stderrText, "");
    }
    EXPECT_EQ(h.names(), c.events);
    if (!c.lastMessage.empty() && !h.events.empty()) {
      // The final event of a failing case is the "error" event, and it must name its stage.
      EXPECT_EQ(h.events.back().at("message").as_string(), c.lastMessage);
      EXPECT_TRUE(h.events.back().contains("stage"));
    }
    if (h.node) {
      // No failure path closes the node.
      EXPECT_EQ(h.node->closes, 0);  // no "stopping", no close
    }
    if (c.events == std::vector<std::string>{"error"}) {
      // A lone "error" event means a rule failed to split, which happens before the node is
      // created.
      EXPECT_FALSE(h.node) << "the node was created";
    }
  }
}

// What the user asked to see goes to standard output, and nothing starts.
TEST(Run, HelpAndVersionOnStandardOutput) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stdoutPrefix;
  } cases[] = {
      {{"-help"}, 0, "Usage of brimfolio-net:\n"},
      {{"--version"}, 0, "brimfolio-net 0.1.0 (commit "},
      {{"--control-url=x", "--state-dir=y", "--version"}, 0, "brimfolio-net 0.1.0 (commit "},
      {{"--version", "--nope"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Harness h;
    h.runWith(c.args);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.stdoutText.substr(0, c.stdoutPrefix.size()), c.stdoutPrefix);
    if (c.status == 0) {
      EXPECT_EQ(h.stderrText, "");
      // Successful help and version output ends with a newline.
      EXPECT_EQ(h.stdoutText.back(), '\n');
    }
    // Neither help nor version, nor a usage error, ever creates a node.
    EXPECT_FALSE(h.node);
  }
}

TEST(Run, InterruptOrDeadlineWhileUpWaitsFailsTheStart) {
  for (bool byInterrupt : {true, false}) {
    SCOPED_TRACE(byInterrupt ? "interrupt" : "deadline");
    Harness h;
    // upWaitsForContext keeps Up pending until its context ends, by cancellation or by deadline.
    h.setup = [](TestNode& n) { n.upWaitsForContext = true; };
    // Goes through the LX_UP_TIMEOUT parsing path, so "30ms" must parse and be positive.
    if (!byInterrupt) h.upTimeoutFromEnv = "30ms";  // in place of the 90 s
    h.runWith(kBase, [&](asio::io_context&) -> asio::awaitable<void> {
      // Waiting for "starting" means Up is already pending when the interrupt arrives.
      EXPECT_TRUE(co_await WaitUntil([&] { return !h.events.empty(); }));
      if (byInterrupt) {
        h.interrupt();
        // The callback is called twice directly, and cancelling an already cancelled run changes
        // nothing.
        h.interrupt();  // a second interrupt changes nothing
      }
    });
    EXPECT_EQ(h.status, 1);
    ASSERT_EQ(h.names(), (std::vector<std::string>{"starting", "error"}));
    EXPECT_EQ(h.events[1].at("stage").as_string(), "up");
    EXPECT_EQ(h.events[1].at("message").as_string(),
              byInterrupt ? "lxnet.Up: context canceled" : "lxnet.Up: context deadline exceeded");
    EXPECT_EQ(h.node->closes, 0);
  }
}

TEST(Run, BadUpTimeoutIsAUsageError) {
  // "soon" does not parse; "-5s" and "0s" parse but are not positive.
  for (std::string value : {"soon", "-5s", "0s"}) {
    Harness h;
    h.upTimeoutFromEnv = value;
    h.runWith(kBase);
    EXPECT_EQ(h.status, 2) << value;
    EXPECT_EQ(h.stderrText.rfind("brimfolio-net: invalid LX_UP_TIMEOUT \"" + value + "\": ", 0), 0u) << h.stderrText;
    // The timeout is checked before any event, so nothing is emitted and no node exists.
    EXPECT_TRUE(h.events.empty());
    EXPECT_FALSE(h.node);
  }
}

TEST(Run, ServesForwardsReportsPeersAndStopsInOrder) {
  Harness h;
  ipnstate::Status current = runningStatus();
  // One free address for a connect rule with a port, and one for a connect rule without a port.
  std::string localDb = freeLoopbackAddr(), localNoPort = freeLoopbackAddr();
  h.setup = [&](TestNode& n) {
    n.upResult = runningStatus();
    // The status function reads `current` by reference, so later changes to it appear in the next
    // poll.
    n.status = [&] { return util::Result<ipnstate::Status>(current); };
  };

  std::string hostTargetAddr;
  RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    auto ex = io.get_executor();
    auto bg = util::Context::Background(ex);
    // Two loopback listeners stand in for the inbound target on this host and for the peer's
    // service.
    auto hostTarget = co_await util::ListenTCP(ex, "127.0.0.1:0");
    auto meshTarget = co_await util::ListenTCP(ex, "127.0.0.1:0");
    hostTargetAddr = (*hostTarget)->Addr();

    bool done = false;
    // "My Box" must arrive as "my-box", and the second connect rule's peer "db" has no port.
    auto args = withBase({"--authkey=cli-key", "--hostname", "My Box", "--verbose", "--serve",
                          "8080=" + hostTargetAddr, "--connect", localDb + "=db:5432", "--connect=" + localNoPort + "=db"});
    asio::co_spawn(io, run(h.env(args)), [&](std::exception_ptr, int s) {
      h.status = s;
      done = true;
    });

    // Start-up, in order, with the node configured from the options.
    EXPECT_TRUE(co_await WaitUntil([&] { return !h.named("peers").empty(); }));
    // One "serving" event per serve rule, one "forwarding" event per connect rule, then the first
    // peer list.
    EXPECT_EQ(h.names(), (std::vector<std::string>{"starting", "up", "serving", "forwarding", "forwarding", "peers"}));
    EXPECT_EQ(h.events[0].at("control_url").as_string(), "http://control.test");
    EXPECT_EQ(h.events[0].at("hostname").as_string(), "my-box");
    EXPECT_EQ(h.events[1].at("name").as_string(), "my-box");
    EXPECT_EQ(h.events[1].at("dns").as_string(), "my-box.mesh.example");
    EXPECT_EQ(h.events[1].at("ips").as_array().size(), 2u);
    EXPECT_EQ(h.events[1].at("ips").as_array()[1].as_string(), "fd7a:115c:a1e0::1");
    EXPECT_EQ(h.events[2].at("mesh_port").as_string(), "8080");
    EXPECT_EQ(h.events[2].at("target").as_string(), hostTargetAddr);
    EXPECT_EQ(h.events[3].at("local").as_string(), localDb);
    EXPECT_EQ(h.events[3].at("peer").as_string(), "db:5432");
    // A status with no peers encodes as JSON null.
    EXPECT_TRUE(h.events[5].at("peers").is_null());
    const auto& cfg = h.node->config;
    EXPECT_EQ(cfg.Dir, "/var/lib/bf");
    EXPECT_EQ(cfg.Hostname, "my-box");
    EXPECT_EQ(cfg.ControlURL, "http://control.test");
    EXPECT_EQ(cfg.AuthKey, "cli-key");
    // With --verbose, Logf formats the line and writes it to stderr with a newline added.
    cfg.Logf("magicsock: %d paths", 2);
    EXPECT_EQ(h.stderrText, "magicsock: 2 paths\n");
    // UserLogf turns each formatted line into a "log" event, which is now the last event.
    cfg.UserLogf("AuthLoop: state is %v; done", "Running");
    EXPECT_EQ(h.events.back().at("message").as_string(), "AuthLoop: state is Running; done");

    // Unchanged peers emit nothing; a peer joining does.
    int reads = h.node->statusReads;
    // Three more reads of an unchanged status must not add a second "peers" event.
    EXPECT_TRUE(co_await WaitUntil([&] { return h.node->statusReads >= reads + 3; }));
    EXPECT_EQ(h.named("peers").size(), 1u);
    // A new peer changes the encoding, so the next poll emits a second list.
    current.Peer.emplace();
    (*current.Peer)["nodekey:db"] = testnode::makePeer("DB", "db.mesh.example.", {"100.64.0.7"});
    // Outbound dials resolve names through the node's peer index, so it must know "DB" as well.
    netmap::NetworkMap withDb;  // the node's peer index, which connect rules ask, knows it too
    withDb.Peers = {testnode::makeMapPeer("DB", "db.mesh.example.", {"100.64.0.7"})};
    h.node->peers = ipnlocal::PeerIndex(withDb);
    EXPECT_TRUE(co_await WaitUntil([&] { return h.named("peers").size() == 2; }));
    EXPECT_EQ(h.named("peers")[1].at("peers").as_array()[0].as_object().at("dns").as_string(), "db.mesh.example");

    // Inbound: a mesh connection on 8080 reaches the host target.
    auto fromPeer = co_await util::DialTCP(bg, h.node->meshPorts["8080"]);
    // The mesh connection on port 8080 is forwarded to the host target.
    auto atHost = co_await (*hostTarget)->Accept();
    co_await WriteAll(**fromPeer, "in");
    (*fromPeer)->CloseWrite().IgnoreError();
    // The half-close crosses the forwarder, so the host side reads "in" and then sees the end.
    EXPECT_EQ(co_await ReadAll(**atHost), "in");
    (*atHost)->Close().IgnoreError();
    // Closing the host side ends the peer's read with no data.
    EXPECT_EQ(co_await ReadAll(**fromPeer), "");

    // Outbound: "db" is resolved to the peer's mesh address before dialling.
    h.node->meshRoutes["100.64.0.7:5432"] = (*meshTarget)->Addr();
    auto local = co_await util::DialTCP(bg, localDb);
    auto atPeer = co_await (*meshTarget)->Accept();
    EXPECT_TRUE(local && atPeer);
    co_await WriteAll(**atPeer, "out");
    (*atPeer)->CloseWrite().IgnoreError();
    EXPECT_EQ(co_await ReadAll(**local), "out");
    (*local)->Close().IgnoreError();
    // The node is dialled with the resolved mesh address, not the name "db".
    EXPECT_EQ(h.node->dials, (std::vector<std::string>{"100.64.0.7:5432"}));
    auto conns = h.named("connection");
    // One "connection" event for the inbound forward and one for the outbound forward, in that
    // order.
    EXPECT_EQ(conns.size(), 2u);
    if (conns.size() == 2) {
      EXPECT_EQ(conns[0].at("direction").as_string(), "in");
      EXPECT_EQ(conns[1].at("direction").as_string(), "out");
      EXPECT_EQ(conns[1].at("to").as_string(), "100.64.0.7:5432");
    }

    // A target without port goes to the node unchanged and fails there.
    auto noPort = co_await util::DialTCP(bg, localNoPort);
    const auto ended = co_await ReadError(**noPort);
    // The failed dial aborts the local connection instead of closing it gracefully.
    EXPECT_TRUE(brimtest::IsAbortSeenByPeer(ended)) << ended.message();
    auto errors = h.named("error");
    EXPECT_EQ(errors.size(), 1u);
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].at("stage").as_string(), "dial");
      EXPECT_EQ(errors[0].at("peer").as_string(), "db");
      // The target is passed on without a port, and the node's dial error is reported with stage
      // "dial".
      EXPECT_EQ(errors[0].at("message").as_string(), "dial tcp db: address db: missing port in address");
    }

    // An interrupt stops everything in order; listeners close.
    h.interrupt();
    // The interrupt cancels runCtx, which ends the poll and leads to the stop sequence.
    EXPECT_TRUE(co_await WaitUntil([&] { return done; }));
    // After the stop, the connect listener is closed, so a new dial fails.
    EXPECT_FALSE(co_await util::DialTCP(bg, localDb));
  });
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.names().back(), "stopping");
  // The node is closed exactly once, and only on the orderly stop.
  EXPECT_EQ(h.node->closes, 1);
  // The interrupt handle was dropped by the end of run.
  EXPECT_TRUE(h.interruptsReleased);
}

TEST(Run, WithoutStatusClientWaitsForTheInterrupt) {
  Harness h;
  h.setup = [](TestNode& n) {
    n.upResult = runningStatus();
    // Without a local client, run waits on runCtx instead of polling peers.
    n.localClientError = util::Error::New("lxnet: local API unavailable");
  };
  h.runWith(kBase, [&](asio::io_context&) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await WaitUntil([&] { return h.names().size() == 2; }));
    // During this pause nothing more may be emitted, since no poll runs.
    co_await Sleep(std::chrono::milliseconds(30));
    h.interrupt();
  });
  EXPECT_EQ(h.status, 0);
  // No "peers" event ever appears; only the stop follows "up".
  EXPECT_EQ(h.names(), (std::vector<std::string>{"starting", "up", "stopping"}));
}

}  // namespace
}  // namespace nethelper
