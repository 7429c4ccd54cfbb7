// A whole mesh on loopback: brimfolio-control (with its built-in relay) and
// two or three brimfolio-net nodes as real processes, each with its own state
// directory, forwarding real TCP connections to servers run by this test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/echo_stream.h"
#include "support/mesh.h"
#include "support/netns.h"
#include "support/tcp.h"
#include "util/json.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;
using Clock = std::chrono::steady_clock;

// --- The fixture -------------------------------------------------------------

class Mesh : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / (std::string("brimfolio-e2e-") + info->name() + "-" +
                                             std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The nodes reach the built-in relay over TLS, as by default; they must
    // not upload logs.
    unsetenv("LX_DEBUG_USE_ZEZE_HTTP");
    setenv("LX_NO_LOGS_NO_SUPPORT", "1", 1);
    unsetenv("BRIMFOLIO_AUTHKEY");
    mesh_ = std::make_unique<MeshProcesses>(dir_, BRIMFOLIO_NET, BRIMFOLIO_CONTROL);
  }
  void TearDown() override {
    mesh_->ExpectOnlyEventLines();
    mesh_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<MeshProcesses> mesh_;
};

// Start-up events, forwarding by host name, by full DNS name and by the first
// label of a DNS name, and a peer list that follows a third node joining and
// leaving.
TEST_F(Mesh, ComesUpForwardsByNameAndTracksPeers) {
  mesh_->StartControl();
  ASSERT_FALSE(mesh_->controlURL.empty());
  EchoServer echo;

  Process& alpha = mesh_->StartNode("alpha", "Alpha", {"--serve", "8080=" + echo.target()});
  Event alphaUp = mesh_->WaitUp(alpha);
  ASSERT_FALSE(HasFailure());
  auto starting = alpha.WaitEvent("starting", 1s);
  ASSERT_TRUE(starting);
  EXPECT_EQ(Str(*starting, "control_url"), mesh_->controlURL);
  EXPECT_EQ(Str(*starting, "hostname"), "alpha");
  EXPECT_EQ(Str(alphaUp, "name"), "alpha");
  EXPECT_EQ(Str(alphaUp, "dns"), "alpha.brimfolio.internal");
  auto ips = Ips(alphaUp);
  ASSERT_EQ(ips.size(), 2u) << Text(alphaUp);
  EXPECT_EQ(ips[0].rfind("100.", 0), 0u) << ips[0];
  EXPECT_EQ(ips[1].rfind("fd7a:115c:a1e0::", 0), 0u) << ips[1];
  // Alone in the mesh, alpha's first peer list is null.
  auto alone = alpha.WaitEvent("peers", 5s);
  ASSERT_TRUE(alone);
  EXPECT_TRUE(alone->at("peers").is_null()) << Text(*alone);
  auto serving = alpha.WaitEvent("serving", 5s);
  ASSERT_TRUE(serving);
  EXPECT_EQ(Str(*serving, "mesh_port"), "8080");
  EXPECT_EQ(Str(*serving, "target"), echo.target());

  // Beta reaches alpha by host name (in another case), by DNS name, and a
  // third node by the first label of its DNS name: that node takes the host
  // name "beta" too, so the control server names it beta-1.
  // "Beta" then names the third node by its host name alone.
  const int byHost = FreePort(), byDNS = FreePort(), byLabel = FreePort(), byHostOnly = FreePort();
  const std::vector<std::pair<std::string, std::string>> rules{
      {"127.0.0.1:" + std::to_string(byHost), "ALPHA:8080"},
      {"127.0.0.1:" + std::to_string(byDNS), "alpha.brimfolio.internal:8080"},
      {"127.0.0.1:" + std::to_string(byLabel), "beta-1:9090"},
      {"127.0.0.1:" + std::to_string(byHostOnly), "Beta:9090"},
  };
  std::vector<std::string> args;
  for (const auto& [local, peer] : rules) args.insert(args.end(), {"--connect", local + "=" + peer});
  Process& beta = mesh_->StartNode("beta", "beta", args);
  Event betaUp = mesh_->WaitUp(beta);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Str(betaUp, "dns"), "beta.brimfolio.internal");
  size_t at = 0;
  for (const auto& [local, peer] : rules) {
    auto f = beta.WaitEvent("forwarding", 5s, at, &at);
    ASSERT_TRUE(f) << local;
    EXPECT_EQ(Str(*f, "local"), local);
    EXPECT_EQ(Str(*f, "peer"), peer);
    ++at;
  }
  auto peers = beta.WaitEvent("peers", 15s);
  ASSERT_TRUE(peers);
  EXPECT_TRUE(IsOnline(PeerByDNS(*peers, "alpha.brimfolio.internal"))) << Text(*peers);

  for (int port : {byHost, byDNS}) {
    const std::string message = "through port " + std::to_string(port);
    EXPECT_EQ(Exchange(port, message), std::optional<std::string>(Echoed(message))) << port;
  }
  // The connect side names the resolved mesh address, the serve side beta's.
  auto out = beta.WaitFor([](const Event& e) { return Str(e, "event") == "connection"; }, 5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(Str(*out, "direction"), "out");
  EXPECT_EQ(Str(*out, "to"), ips[0] + ":8080");
  auto in = alpha.WaitEvent("connection", 5s);
  ASSERT_TRUE(in);
  EXPECT_EQ(Str(*in, "direction"), "in");
  EXPECT_EQ(Str(*in, "from").rfind(Ips(betaUp)[0] + ":", 0), 0u) << Str(*in, "from");

  // A third node joins: beta's peer list gains it (peers are polled every 10 s).
  const size_t beforeJoin = beta.Count();
  Process& third = mesh_->StartNode("third", "beta", {"--serve", "9090=" + echo.target()});
  Event thirdUp = mesh_->WaitUp(third);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Str(thirdUp, "name"), "beta");
  ASSERT_EQ(Str(thirdUp, "dns"), "beta-1.brimfolio.internal");
  size_t joinedAt = 0;
  auto joined = beta.WaitFor(
      [](const Event& e) {
        return Str(e, "event") == "peers" && IsOnline(PeerByDNS(e, "beta-1.brimfolio.internal"));
      },
      30s, beforeJoin, &joinedAt);
  ASSERT_TRUE(joined) << "beta's peer list never showed the third node online";
  EXPECT_EQ(Str(*PeerByDNS(*joined, "beta-1.brimfolio.internal"), "name"), "beta");
  for (int port : {byLabel, byHostOnly}) {
    const std::string message = "to the third node through " + std::to_string(port);
    EXPECT_EQ(Exchange(port, message), std::optional<std::string>(Echoed(message))) << port;
  }
  const std::string thirdTarget = Ips(thirdUp).empty() ? "?" : Ips(thirdUp)[0] + ":9090";
  for (const auto& e : beta.Events()) {
    if (Str(e, "event") == "connection" && Str(e, "to").ends_with(":9090")) {
      EXPECT_EQ(Str(e, "to"), thirdTarget);
    }
  }
  EXPECT_TRUE(third.WaitEvent("connection", 5s));

  // It leaves: beta's list shows it offline or drops it.
  mesh_->Stop(third, SIGINT);
  auto left = beta.WaitFor(
      [](const Event& e) {
        return Str(e, "event") == "peers" && !IsOnline(PeerByDNS(e, "beta-1.brimfolio.internal"));
      },
      40s, joinedAt + 1);
  EXPECT_TRUE(left) << "beta's peer list still shows the third node online";
  if (left) {
    EXPECT_TRUE(IsOnline(PeerByDNS(*left, "alpha.brimfolio.internal")));
  }
  for (const auto& e : beta.Events()) EXPECT_NE(Str(e, "event"), "error") << Text(e);
  // Without any switch, both reached the relay of the control server over TLS.
  for (Process* p : {&alpha, &beta}) {
    EXPECT_NE(p->Stderr().find("magicsock: zeze-900 connected"), std::string::npos) << p->name();
  }
}

// A large transfer through connect rule, mesh and serve rule to an echo
// server: every byte comes back in order, and after the client's half-close
// the reply still arrives in full.
TEST_F(Mesh, BulkTransferBothWaysWithHalfClose) {
  constexpr uint64_t kBytes = 64ull << 20;
  mesh_->StartControl();
  EchoServer echo;
  Process& alpha = mesh_->StartNode("alpha", "alpha", {"--serve", "8080=" + echo.target()});
  mesh_->WaitUp(alpha);
  const int port = FreePort();
  Process& beta = mesh_->StartNode("beta", "beta", {"--connect", "127.0.0.1:" + std::to_string(port) + "=alpha:8080"});
  mesh_->WaitUp(beta);
  ASSERT_TRUE(beta.WaitEvent("forwarding", 5s));
  ASSERT_FALSE(HasFailure());

  int fd = Dial(port, 60s);
  ASSERT_GE(fd, 0);
  auto start = Clock::now();
  EchoStream stream(fd, kBytes);
  auto r = stream.Finish(/*untilLimit=*/true);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_TRUE(r.halfClosed) << "sending stopped early";
  EXPECT_TRUE(r.cleanEnd) << "the connection did not end cleanly: " << r.readError;
  EXPECT_EQ(r.sent, kBytes);
  EXPECT_EQ(r.echoed, kBytes);
  EXPECT_EQ(r.echoedSha256, r.sentSha256) << "the echo came back altered";
  EXPECT_TRUE(r.trailerOk) << "the server did not count every byte";
  RecordProperty("echo_mb_per_s", std::to_string(2 * kBytes / seconds / 1e6));
  std::cout << "echoed " << kBytes << " bytes each way in " << seconds << " s\n";
}

// Failures are reported per connection and end only that connection: a
// serve rule whose target refuses, a connect rule to a name no node has, and
// one without a port.
TEST_F(Mesh, RefusedTargetAndUndialablePeers) {
  mesh_->StartControl();
  const int closed = FreePort();
  Process& alpha = mesh_->StartNode("alpha", "alpha", {"--serve", "8081=127.0.0.1:" + std::to_string(closed)});
  mesh_->WaitUp(alpha);
  const int refused = FreePort(), unknown = FreePort(), portless = FreePort();
  auto local = [](int port) { return "127.0.0.1:" + std::to_string(port); };
  Process& beta = mesh_->StartNode("beta", "beta",
                            {"--connect", local(refused) + "=alpha:8081", "--connect", local(unknown) + "=nosuchnode:80",
                             "--connect", local(portless) + "=alpha"});
  mesh_->WaitUp(beta);
  ASSERT_TRUE(beta.WaitEvent("peers", 15s));
  ASSERT_FALSE(HasFailure());

  // The refused target: the connection ends and alpha reports "forward".
  int fd = Dial(refused, 30s);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(SendAll(fd, "anyone there?", 13));
  EXPECT_TRUE(Ended(fd)) << "the connection to a refused target stayed open";
  close(fd);
  auto forward = alpha.WaitEvent("error", 10s);
  ASSERT_TRUE(forward);
  EXPECT_EQ(Str(*forward, "stage"), "forward");
  EXPECT_NE(Str(*forward, "message").find("refused"), std::string::npos) << Str(*forward, "message");

  struct Case {
    int port;
    std::string peer;
  } cases[] = {{unknown, "nosuchnode:80"}, {portless, "alpha"}};
  size_t from = 0;
  for (const auto& c : cases) {
    fd = Dial(c.port, 30s);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(Ended(fd)) << c.peer << ": the local connection stayed open";
    close(fd);
    size_t at = 0;
    auto dial = beta.WaitEvent("error", 20s, from, &at);
    ASSERT_TRUE(dial) << c.peer;
    EXPECT_EQ(Str(*dial, "stage"), "dial");
    EXPECT_EQ(Str(*dial, "peer"), c.peer);
    EXPECT_FALSE(Str(*dial, "message").empty());
    from = at + 1;
  }
  // Both nodes still run and forwarded nothing else wrongly.
  for (Process* p : {&alpha, &beta}) {
    EXPECT_FALSE(p->WaitFor([](const Event& e) { return Str(e, "stage") == "accept"; }, 0s)) << p->name();
  }
}

// Host names are each node's own choice, so a second node may register one
// that is taken: the control server then gives it another DNS name. A connect
// rule naming the host name keeps reaching the node that holds it as its DNS
// name, before and after the namesake joins.
TEST_F(Mesh, SecondNodeWithTheSameHostNameDoesNotTakeOverTheName) {
  mesh_->StartControl();
  EchoServer echo;
  Process& first = mesh_->StartNode("first", "svc", {"--serve", "9090=" + echo.target()});
  Event firstUp = mesh_->WaitUp(first);
  const int port = FreePort();
  Process& client = mesh_->StartNode("client", "client", {"--connect", "127.0.0.1:" + std::to_string(port) + "=svc:9090"});
  mesh_->WaitUp(client);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Str(firstUp, "dns"), "svc.brimfolio.internal");
  ASSERT_FALSE(Ips(firstUp).empty());
  const std::string want = Ips(firstUp)[0] + ":9090";
  auto exchange = [&](const std::string& message) {
    EXPECT_EQ(Exchange(port, message), std::optional<std::string>(Echoed(message))) << message;
  };
  auto first_seen = client.WaitFor(
      [](const Event& e) { return Str(e, "event") == "peers" && IsOnline(PeerByDNS(e, "svc.brimfolio.internal")); }, 30s);
  ASSERT_TRUE(first_seen) << "the client never listed the first node online";
  exchange("before the namesake");

  Process& second = mesh_->StartNode("second", "svc", {"--serve", "9090=" + echo.target()});
  Event secondUp = mesh_->WaitUp(second);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(Str(secondUp, "dns"), "svc-1.brimfolio.internal");
  auto both = client.WaitFor(
      [](const Event& e) {
        return Str(e, "event") == "peers" && IsOnline(PeerByDNS(e, "svc.brimfolio.internal")) &&
               IsOnline(PeerByDNS(e, "svc-1.brimfolio.internal"));
      },
      30s);
  ASSERT_TRUE(both) << "the client never listed both namesakes online";
  for (int i = 0; i < 3; ++i) exchange("after the namesake " + std::to_string(i));

  size_t at = 0;
  for (int i = 0; i < 4; ++i, ++at) {
    auto out = client.WaitEvent("connection", 5s, at, &at);
    ASSERT_TRUE(out) << "connection " << i;
    EXPECT_EQ(Str(*out, "to"), want) << "connection " << i;
  }
  EXPECT_FALSE(second.WaitEvent("connection", 0s)) << "the namesake was reached";
}

// An interrupt or termination request stops a node in order; started again
// on the same state directory, it keeps its identity and ignores the key.
// These nodes reach the relay over plain HTTP, which the control server
// serves on the same port beside TLS.
TEST_F(Mesh, RestartWithTheSameStateKeepsTheIdentity) {
  setenv("LX_DEBUG_USE_ZEZE_HTTP", "1", 1);
  mesh_->StartControl();
  EchoServer echo;
  Process& alpha = mesh_->StartNode("alpha", "alpha", {"--serve", "8080=" + echo.target()});
  mesh_->WaitUp(alpha);
  const int port = FreePort();
  const std::vector<std::string> rules{"--connect", "127.0.0.1:" + std::to_string(port) + "=alpha:8080"};
  // The default run, without the library log on standard error.
  Process& first = mesh_->StartNode("beta", "beta", rules, /*verbose=*/false);
  Event firstUp = mesh_->WaitUp(first);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(first.WaitEvent("forwarding", 5s));  // the rule's listener opens after "up"
  EXPECT_EQ(Exchange(port, "first"), std::optional<std::string>(Echoed("first")));
  mesh_->Stop(first, SIGINT);

  Process& second = mesh_->StartNode("beta", "beta", rules);
  Event secondUp = mesh_->WaitUp(second);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Ips(secondUp), Ips(firstUp));
  EXPECT_EQ(Str(secondUp, "dns"), Str(firstUp, "dns"));
  EXPECT_TRUE(second.WaitFor(
      [](const Event& e) {
        return Str(e, "event") == "log" && Str(e, "message").find("Authkey is set; but state is") != std::string::npos;
      },
      0s));
  ASSERT_TRUE(second.WaitEvent("forwarding", 5s));
  EXPECT_EQ(Exchange(port, "second"), std::optional<std::string>(Echoed("second")));
  mesh_->Stop(second, SIGTERM);
  mesh_->Stop(alpha, SIGTERM);
}

// A second node on the state directory of a running one fails at once,
// without touching the identity the first one keeps using.
TEST_F(Mesh, SecondNodeOnALockedStateDirectoryFailsAtOnce) {
  mesh_->StartControl();
  EchoServer echo;
  Process& alpha = mesh_->StartNode("alpha", "alpha", {"--serve", "8080=" + echo.target()});
  Event up = mesh_->WaitUp(alpha);
  ASSERT_FALSE(HasFailure());

  auto& second = mesh_->Spawn("alpha-again", BRIMFOLIO_NET,
                       {"--control-url", mesh_->controlURL, "--state-dir", (dir_ / "alpha").string(), "--authkey", mesh_->authKey,
                        "--hostname", "other"},
                       {.env = {"LX_DISABLE_PORTMAPPER=1"}});
  auto error = second.WaitEvent("error", 20s);
  ASSERT_TRUE(error);
  EXPECT_EQ(Str(*error, "stage"), "up");
  EXPECT_EQ(Str(*error, "message"),
            "lxnet.Up: lxnet: state directory \"" + (dir_ / "alpha").string() + "\" is in use by another process");
  EXPECT_EQ(second.Wait(20s), std::optional<int>(1));

  // The first one goes on serving; once it has stopped, the directory is free.
  const int port = FreePort();
  Process& beta = mesh_->StartNode("beta", "beta", {"--connect", "127.0.0.1:" + std::to_string(port) + "=alpha:8080"});
  mesh_->WaitUp(beta);
  ASSERT_TRUE(beta.WaitEvent("forwarding", 5s));
  EXPECT_EQ(Exchange(port, "still alpha"), std::optional<std::string>(Echoed("still alpha")));
  mesh_->Stop(alpha, SIGTERM);
  Process& again = mesh_->StartNode("alpha", "alpha", {});
  EXPECT_EQ(Ips(mesh_->WaitUp(again)), Ips(up));
}

// An interrupt while the node is still coming up (its control server
// accepts connections but never answers) fails the start: "error" at stage
// "up", status 1, and no "stopping".
TEST_F(Mesh, InterruptWhileComingUpFailsTheStart) {
  int silent = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(silent, 16), 0);
  getsockname(silent, reinterpret_cast<sockaddr*>(&sa), &len);
  mesh_->controlURL = "http://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  Process& node = mesh_->StartNode("alpha", "alpha", {"--serve", "8080=127.0.0.1:9"});
  ASSERT_TRUE(node.WaitEvent("starting", 10s));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(node.WaitEvent("up", 0s));
  node.Signal(SIGINT);
  auto error = node.WaitEvent("error", 20s);
  ASSERT_TRUE(error);
  EXPECT_EQ(Str(*error, "stage"), "up");
  EXPECT_EQ(Str(*error, "message").rfind("lxnet.Up: ", 0), 0u) << Str(*error, "message");
  EXPECT_EQ(node.Wait(20s), std::optional<int>(1));
  for (const auto& e : node.Events()) {
    EXPECT_NE(Str(e, "event"), "stopping");
    EXPECT_NE(Str(e, "event"), "serving");
  }
  close(silent);
}

// The control server (and with it the relay) goes away and comes back on the
// address it remembers while the nodes run: an open forwarded connection carries on
// once it is back, and new connections work.
TEST_F(Mesh, ControlServerRestartWhileNodesRun) {
  Process* control = &mesh_->StartControl();
  ASSERT_FALSE(mesh_->controlListen.empty());
  EchoServer echo;
  Process& alpha = mesh_->StartNode("alpha", "alpha", {"--serve", "8080=" + echo.target()});
  mesh_->WaitUp(alpha);
  const int port = FreePort();
  Process& beta = mesh_->StartNode("beta", "beta", {"--connect", "127.0.0.1:" + std::to_string(port) + "=alpha:8080"});
  mesh_->WaitUp(beta);
  ASSERT_TRUE(beta.WaitEvent("forwarding", 5s));
  ASSERT_FALSE(HasFailure());

  int fd = Dial(port, 90s);
  ASSERT_GE(fd, 0);
  char buf[64];
  ASSERT_TRUE(SendAll(fd, "one", 3));
  ASSERT_EQ(recv(fd, buf, 3, MSG_WAITALL), ssize_t{3});
  EXPECT_EQ(std::string(buf, 3), "one");

  control->Signal(SIGTERM);
  ASSERT_EQ(control->Wait(20s), std::optional<int>(0));
  // Sent while the relay is down: it must arrive after the restart.
  ASSERT_TRUE(SendAll(fd, "two", 3));
  std::this_thread::sleep_for(2s);
  // Started again without --listen, it comes back on the port of its last run.
  const std::string listen = mesh_->controlListen;
  control = &mesh_->StartControl();
  ASSERT_EQ(mesh_->controlListen, listen);
  auto back = Clock::now();

  ssize_t n = recv(fd, buf, 3, MSG_WAITALL);
  EXPECT_EQ(n, ssize_t{3}) << "the open connection did not recover: " << std::strerror(errno);
  if (n == 3) {
    EXPECT_EQ(std::string(buf, 3), "two");
  }
  ASSERT_TRUE(SendAll(fd, "three", 5));
  shutdown(fd, SHUT_WR);
  bool clean = false;
  EXPECT_EQ(ReadToEnd(fd, &clean), "threetotal=11\n");
  EXPECT_TRUE(clean);
  close(fd);
  std::cout << "the open connection recovered "
            << std::chrono::duration<double>(Clock::now() - back).count() << " s after the restart\n";

  EXPECT_EQ(Exchange(port, "new after restart"), std::optional<std::string>(Echoed("new after restart")));
  for (Process* p : {&alpha, &beta}) {
    for (const auto& e : p->Events()) EXPECT_NE(Str(e, "event"), "error") << p->name() << ": " << Text(e);
  }
}

// A node restarted while the control server is down comes up from the map
// it cached (the server grants caching by default), with the peers it knew;
// when the server returns the node catches up and forwards again.
TEST_F(Mesh, NodeComesUpFromItsCachedMapWhileTheControlServerIsDown) {
  Process* control = &mesh_->StartControl();
  EchoServer echo;
  Process& alpha = mesh_->StartNode("alpha", "alpha", {"--serve", "8080=" + echo.target()});
  mesh_->WaitUp(alpha);
  const int port = FreePort();
  const std::vector<std::string> rules{"--connect", "127.0.0.1:" + std::to_string(port) + "=alpha:8080"};
  Process& first = mesh_->StartNode("beta", "beta", rules);
  mesh_->WaitUp(first);
  ASSERT_TRUE(first.WaitEvent("forwarding", 5s));
  EXPECT_EQ(Exchange(port, "before"), std::optional<std::string>(Echoed("before")));
  ASSERT_TRUE(fs::exists(dir_ / "beta" / "profile-data"));
  mesh_->Stop(first, SIGTERM);
  control->Signal(SIGTERM);
  ASSERT_EQ(control->Wait(20s), std::optional<int>(0));

  Process& second = mesh_->StartNode("beta", "beta", rules);
  mesh_->WaitUp(second);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(second.WaitStderr("loaded netmap from disk cache; 1 peers", 0s)) << second.Describe();
  EXPECT_TRUE(second.WaitFor(
      [](const Event& e) {
        return Str(e, "event") == "peers" && Text(e).find("\"alpha.brimfolio.internal\"") != std::string::npos;
      },
      15s))
      << "the cached peer is not listed";

  control = &mesh_->StartControl();
  ASSERT_TRUE(second.WaitEvent("forwarding", 5s));
  EXPECT_EQ(Exchange(port, "after"), std::optional<std::string>(Echoed("after")));
  mesh_->Stop(second, SIGTERM);
  mesh_->Stop(alpha, SIGTERM);
}

// SIGHUP makes the control server read its configuration file again: a key
// added to it admits a new node, and the nodes already there stay connected.
TEST_F(Mesh, ReloadedConfigurationAdmitsANewKey) {
  const fs::path config = dir_ / "control.json";
  std::ofstream(config) << "{}";
  Process& control = mesh_->StartControl("", {"--config", config.string()});
  EchoServer echo;
  Process& alpha = mesh_->StartNode("alpha", "alpha", {"--serve", "8080=" + echo.target()});
  mesh_->WaitUp(alpha);
  ASSERT_FALSE(HasFailure());

  std::ofstream(config) << R"({"authkeys": [{"key": "added-by-reload", "reusable": true}]})";
  control.Signal(SIGHUP);
  ASSERT_TRUE(control.WaitStderr("SIGHUP: pre-authorisation keys: 1 added, 0 removed, 0 changed", 10s));

  mesh_->authKey = "added-by-reload";
  const int port = FreePort();
  Process& beta = mesh_->StartNode("beta", "beta", {"--connect", "127.0.0.1:" + std::to_string(port) + "=alpha:8080"});
  mesh_->WaitUp(beta);
  ASSERT_TRUE(beta.WaitEvent("forwarding", 5s));
  EXPECT_EQ(Exchange(port, "after the reload"), std::optional<std::string>(Echoed("after the reload")));

  // A file it cannot take leaves everything as it was, and says why.
  std::ofstream(config) << R"({"authkeys": "not a list"})";
  control.Signal(SIGHUP);
  EXPECT_TRUE(control.WaitStderr("SIGHUP: keeping the running configuration: config file", 10s));
  EXPECT_EQ(Exchange(port, "still"), std::optional<std::string>(Echoed("still")));
  for (Process* p : {&alpha, &beta}) {
    for (const auto& e : p->Events()) EXPECT_NE(Str(e, "event"), "error") << p->name() << ": " << Text(e);
  }
}

// --- A wireguard-go peer in a network namespace
// ----------------------------------

// The node key of a connected node, as its own map names it (asked through
// the control server's admin command), in the form wg prints keys (base64).
std::string RegisteredKey(MeshProcesses& mesh, const std::string& node, const std::string& netns) {
  auto netmap = mesh.RunAdmin({"c2n", node, "GET", "/debug/netmap"}, {.netns = netns});
  if (netmap.status != 0) return "";
  auto answer = util::json::Parse(netmap.out);
  if (!answer || !answer->is_object()) return "";
  const auto* self = answer->as_object().if_contains("Current");
  if (!self || !self->is_object() || !self->as_object().contains("SelfNode")) return "";
  const std::string key = Str(self->as_object().at("SelfNode").as_object(), "Key");
  if (key.rfind("nodekey:", 0) != 0) return "";
  const std::string hex = key.substr(std::string("nodekey:").size());
  std::vector<uint8_t> raw;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    raw.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return util::json::Base64Encode(raw);
}

// A plain WireGuard peer (wireguard-go in a network namespace) that the
// control server lists as a WireGuard-only node: a connect rule reaches a
// TCP server behind it by its name, over WireGuard straight to its endpoint.
TEST_F(Mesh, ReachesAWireGuardOnlyPeer) {
  if (auto why = NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  const std::string wireguardGo = FindTool("wireguard-go");
  if (wireguardGo.empty() || FindTool("wg").empty()) GTEST_SKIP() << "needs wireguard-go and wg";
  // The control server and the node share one namespace, the peer has
  // another, and a LAN joins the two.
  Network net;
  Netns& lan = net.AddLan("lan");
  Netns& home = net.Add("home");
  Netns& ns = net.Add("wgpeer");
  net.Attach(home, lan, "10.233.7.1/24");
  net.Attach(ns, lan, "10.233.7.2/24");
  ASSERT_TRUE(net.ok()) << "could not set up the namespaces " << net.prefix() << "-*";
  const std::string peerAddress = "100.100.50.1";
  auto privateKey = Shell("wg genkey");
  ASSERT_TRUE(privateKey);
  const fs::path keyFile = dir_ / "wgpeer.key";
  {
    int fd = open(keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string line = *privateKey + "\n";
    ASSERT_EQ(write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    close(fd);
  }
  auto publicKey = Shell("wg pubkey <" + keyFile.string());
  ASSERT_TRUE(publicKey);
  const fs::path config = dir_ / "control.json";
  std::ofstream(config) << R"({"wireguard_peers": [{"name": "wgpeer", "public_key": ")" << *publicKey
                        << R"(", "addresses": [")" << peerAddress << R"("], "endpoints": ["10.233.7.2:51820"]}]})";
  mesh_->StartControl("127.0.0.1:0", {"--config", config.string()}, {.netns = home.name()});
  ASSERT_FALSE(mesh_->controlURL.empty());

  // wireguard-go keeps its control socket in the shared /var/run/wireguard,
  // so the interface name must be unique on the machine.
  const std::string iface = "brwg" + std::to_string(getpid());
  Process& wg = mesh_->Spawn("wireguard-go", wireguardGo, {iface},
                             {.env = {"WG_PROCESS_FOREGROUND=1"}, .netns = ns.name()});
  const fs::path socket = "/var/run/wireguard/" + iface + ".sock";
  for (int i = 0; i < 200 && !fs::exists(socket); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(socket)) << wg.Describe();

  const int port = 9000;  // the namespace's own loopback: nothing else listens there
  Process& alpha = mesh_->StartNode("alpha", "alpha", {"--connect", "127.0.0.1:" + std::to_string(port) + "=wgpeer:7000"},
                                    true, {.netns = home.name()});
  Event up = mesh_->WaitUp(alpha);
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(Ips(up).empty());
  const std::string nodeAddress = Ips(up)[0];
  auto peers = alpha.WaitFor(
      [](const Event& e) { return Str(e, "event") == "peers" && PeerByDNS(e, "wgpeer.brimfolio.internal"); }, 15s);
  ASSERT_TRUE(peers) << "the WireGuard-only peer is not in alpha's peer list";

  // The peer learns alpha's key from alpha's own map and alpha's endpoint
  // from its first handshake.
  std::string nodeKey;
  for (int i = 0; i < 100 && nodeKey.empty(); ++i) {
    nodeKey = RegisteredKey(*mesh_, "alpha", home.name());
    if (nodeKey.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(nodeKey.empty());
  ASSERT_TRUE(ns.Exec("wg set " + iface + " private-key " + keyFile.string() + " listen-port 51820 peer " + nodeKey +
                      " allowed-ips " + nodeAddress + "/32"));
  ASSERT_TRUE(ns.Exec("ip addr add " + peerAddress + "/32 dev " + iface));
  ASSERT_TRUE(ns.Exec("ip link set " + iface + " mtu 1280 up"));
  ASSERT_TRUE(ns.Exec("ip route add " + nodeAddress + "/32 dev " + iface));
  std::unique_ptr<EchoServer> echo;
  ns.Run([&] { echo = std::make_unique<EchoServer>(peerAddress, 7000); });
  ASSERT_TRUE(echo && echo->port() == 7000);
  std::string message(64 * 1024, '\0');
  Pattern(0, reinterpret_cast<uint8_t*>(message.data()), message.size());
  std::optional<std::string> reply;
  home.Run([&] { reply = Exchange(port, message); });
  ASSERT_TRUE(reply) << "the connection through the WireGuard-only peer failed";
  EXPECT_TRUE(*reply == Echoed(message)) << "the echo came back altered (" << reply->size() << " bytes)";
  auto out = alpha.WaitEvent("connection", 5s);
  ASSERT_TRUE(out);
  EXPECT_EQ(Str(*out, "to"), peerAddress + ":7000");
  auto handshake = ns.Exec("wg show " + iface + " latest-handshakes");
  ASSERT_TRUE(handshake);
  EXPECT_EQ(handshake->rfind(nodeKey + "\t", 0), 0u) << *handshake;
  EXPECT_EQ(handshake->find("\t0"), std::string::npos) << "no handshake with alpha: " << *handshake;

  wg.Signal(SIGTERM);
  wg.Wait(10s);
}

// The node's own services inside the mesh: beta reaches alpha's peer API
// through a connect rule to the port alpha announces, and its own greeting
// page on the service address.
TEST_F(Mesh, PeerAPIAndServiceAddressPage) {
  mesh_->StartControl();
  Process& alpha = mesh_->StartNode("alpha", "alpha", {});
  Event alphaUp = mesh_->WaitUp(alpha);
  ASSERT_FALSE(HasFailure());
  ASSERT_FALSE(Ips(alphaUp).empty());
  // Alpha logs the URL of its peer API on its first address.
  const std::string prefix = "peerapi: serving on http://" + Ips(alphaUp)[0] + ":";
  std::string apiPort;
  for (auto deadline = Clock::now() + 20s; apiPort.empty() && Clock::now() < deadline;) {
    const std::string log = alpha.Stderr();
    if (auto at = log.find(prefix); at != std::string::npos) {
      const size_t from = at + prefix.size();
      apiPort = log.substr(from, log.find_first_not_of("0123456789", from) - from);
    } else {
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_FALSE(apiPort.empty()) << "alpha never served its peer API";

  const int toAPI = FreePort(), toPage = FreePort();
  Process& beta = mesh_->StartNode("beta", "beta",
                                   {"--connect", "127.0.0.1:" + std::to_string(toAPI) + "=alpha:" + apiPort,
                                    "--connect", "127.0.0.1:" + std::to_string(toPage) + "=100.100.100.100:80"});
  Event betaUp = mesh_->WaitUp(beta);
  ASSERT_FALSE(HasFailure());
  auto seen = beta.WaitFor(
      [](const Event& e) { return Str(e, "event") == "peers" && IsOnline(PeerByDNS(e, "alpha.brimfolio.internal")); },
      30s);
  ASSERT_TRUE(seen) << "beta never listed alpha online";

  // The port reached beta through the control server in alpha's host
  // information, beside the DNS proxy service.
  auto announced = [&]() -> std::string {
    auto netmap = mesh_->RunAdmin({"c2n", "beta", "GET", "/debug/netmap"});
    auto answer = util::json::Parse(netmap.out);
    if (netmap.status != 0 || !answer || !answer->is_object()) return "";
    const auto* current = answer->as_object().if_contains("Current");
    const auto* peers = current && current->is_object() ? current->as_object().if_contains("Peers") : nullptr;
    if (!peers || !peers->is_array()) return "";
    std::string found;
    for (const auto& peer : peers->as_array()) {
      const auto* hi = peer.is_object() ? peer.as_object().if_contains("Hostinfo") : nullptr;
      const auto* services = hi && hi->is_object() ? hi->as_object().if_contains("Services") : nullptr;
      if (!services || !services->is_array()) continue;
      for (const auto& svc : services->as_array()) {
        if (!svc.is_object()) continue;
        found += Str(svc.as_object(), "Proto") + "=" + util::json::Marshal(svc.as_object().at("Port")) + " ";
      }
    }
    return found;
  };
  std::string services;
  for (auto deadline = Clock::now() + 30s; Clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
    services = announced();
    if (services.find("peerapi4=" + apiPort + " ") != std::string::npos) break;
  }
  EXPECT_NE(services.find("peerapi4=" + apiPort + " "), std::string::npos) << services;
  EXPECT_NE(services.find("peerapi-dns-proxy=1 "), std::string::npos) << services;

  const std::string get = "GET / HTTP/1.1\r\nHost: peer\r\nConnection: close\r\n\r\n";
  auto greeting = Exchange(toAPI, get);
  ASSERT_TRUE(greeting);
  EXPECT_EQ(greeting->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *greeting;
  EXPECT_NE(greeting->find("<h1>Hello, Mesh owner (" + Ips(betaUp)[0] + ")</h1>"), std::string::npos) << *greeting;
  EXPECT_NE(greeting->find("Your device is beta."), std::string::npos) << *greeting;

  auto refused = Exchange(toAPI, "GET / HTTP/1.1\r\nHost: peer\r\nOrigin: http://evil.example\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("HTTP/1.1 403 Forbidden\r\n", 0), 0u) << *refused;
  EXPECT_TRUE(refused->ends_with("\r\n\r\ninvalid peerapi request\n")) << *refused;

  auto page = Exchange(toPage, "GET / HTTP/1.1\r\nHost: 100.100.100.100\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *page;
  EXPECT_NE(page->find("<li>" + Ips(betaUp)[0] + "</li>"), std::string::npos) << *page;

  // Debian's own interpreter, which has the python3-dnspython package.
  const std::string kDebianPython = "/usr/bin/python3";
  // DNS over HTTP at alpha's peer API, in both forms: a binary query that a
  // DNS library of others built, its answer read back by that library; and
  // the readable form of ?q=.
  const std::string build = "import dns.message, sys\n"
                            "sys.stdout.buffer.write(dns.message.make_query(sys.argv[1], 'A').to_wire())\n";
  Outcome query = RunToEnd(kDebianPython, {"-c", build, "beta.brimfolio.internal"});
  ASSERT_EQ(query.status, 0) << query.err;
  auto binary = Exchange(toAPI, "POST /dns-query HTTP/1.1\r\nHost: peer\r\nContent-Type: application/dns-message\r\n"
                                "Content-Length: " + std::to_string(query.out.size()) +
                                    "\r\nConnection: close\r\n\r\n" + query.out);
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *binary;
  EXPECT_NE(binary->find("Content-Type: application/dns-message\r\n"), std::string::npos) << *binary;
  const fs::path answer = dir_ / "dns-answer";
  std::ofstream(answer, std::ios::binary) << binary->substr(binary->find("\r\n\r\n") + 4);
  const std::string read = "import dns.message, sys\n"
                           "m = dns.message.from_wire(open(sys.argv[1], 'rb').read())\n"
                           "print(dns.rcode.to_text(m.rcode()), *[r.to_text() for s in m.answer for r in s])\n";
  Outcome parsed = RunToEnd(kDebianPython, {"-c", read, answer.string()});
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  EXPECT_EQ(parsed.out, "NOERROR " + Ips(betaUp)[0] + "\n");

  auto readable = Exchange(toAPI, "GET /dns-query?q=beta.brimfolio.internal HTTP/1.1\r\nHost: peer\r\n"
                                  "Connection: close\r\n\r\n");
  ASSERT_TRUE(readable);
  EXPECT_EQ(readable->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *readable;
  EXPECT_NE(readable->find(Ips(betaUp)[0]), std::string::npos) << *readable;
}

}  // namespace
