// The node server against a control server (with its relay) in the same
// process, on loopback.
#include "lxnet/server.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "cmd/brimfolio-control/authkeys.h"
#include "ipn/ipnlocal/local.h"
#include "testing/co_assert.h"
#include "testing/control.h"
#include "testing/loop.h"
#include "wgengine/userspace.h"
#include "util/hostenv.h"
#include "util/hostnet.h"
#include "util/json.h"

namespace lxnet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Peers may reach each other's port 8080 (and answer), nothing else.
controlserver::RegistryOptions ControlOptions() {
  // Builds the control server's registry: one filter rule from any source to any destination on
  // port 8080, one accepted auth key, and the DNS suffix that makes a node named alpha
  // "alpha.mesh.test.".
  controlserver::RegistryOptions ropts;
  lantcfg::FilterRule rule;
  rule.SrcIPs = {"*"};
  lantcfg::NetPortRange dst;
  dst.IP = "*";
  // Both ends of the range are 8080, so only that one port is open; the filter test's 8081 falls
  // outside it.
  dst.Ports = {8080, 8080};
  rule.DstPorts = {dst};
  ropts.PacketFilter = {rule};
  controlserver::AuthKey key;
  // The registry holds only the digest, so "good-key" logs in and "wrong-key" is rejected.
  key.digest = controlserver::DigestAuthKey("good-key");
  ropts.AuthKeys = {key};
  ropts.DNSSuffix = "mesh.test";
  return ropts;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    util::SetEnv("LX_DEBUG_USE_ZEZE_HTTP", "1");
    // The process ID keeps concurrent runs apart, and removing the directory first means a
    // leftover from an earlier run cannot give a node stored state.
    dir = fs::temp_directory_path() / ("lxnet-server-test-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Each server gets its own state directory named after `state`, which is also its host name, and
  // its user messages go to the shared user_log. The server is not started here; Up starts it.
  std::shared_ptr<Server> NewServer(const std::string& state, const std::string& authkey) {
    Config c;
    c.Dir = (dir / state).string();
    c.Hostname = state;
    c.ControlURL = control.URL();
    c.AuthKey = authkey;
    c.UserLogf = util::Logf([this](std::string_view line) { user_log.emplace_back(line); });
    return std::make_shared<Server>(io.get_executor(), c);
  }

  // The loop's limit is 10s beyond the context's, so the context's deadline ends Up first and its
  // error comes back. "loop stopped" is returned only if the loop ends before Up finishes.
  util::Result<ipnstate::Status> Up(Server& s, std::chrono::seconds within) {
    std::optional<util::Result<ipnstate::Status>> got;
    util::Context ctx = util::Context::Background(io.get_executor()).WithTimeout(within);
    brimtest::RunLoop(io, [&]() -> asio::awaitable<void> { got = co_await s.Up(ctx); }, within + 10s);
    return got ? std::move(*got) : util::Error::New("loop stopped");
  }

  // Awaiting Shutdown lets the node's tasks end on io before the loop and the temporary directory
  // go away.
  void Shutdown(Server& s) {
    brimtest::RunLoop(io, [&]() -> asio::awaitable<void> { co_await s.Shutdown(); });
  }

  bool Logged(std::string_view prefix) const {
    for (const auto& l : user_log)
      if (l.starts_with(prefix)) return true;
    return false;
  }

  // Declared before control, which is built on it and is destroyed before it.
  asio::io_context io;
  brimtest::InProcessControl control{io, ControlOptions()};
  fs::path dir;
  std::vector<std::string> user_log;
};

TEST_F(ServerTest, RegistersRunsAndReusesItsIdentity) {
  std::vector<util::netip::Addr> first_ips;
  {
    auto s = NewServer("alpha", "good-key");
    auto st = Up(*s, 30s);
    ASSERT_TRUE(st) << st.error().Message();
    // LanternixIPs() returns the IPv4 address first, and the status is expected to list that same
    // address first.
    ASSERT_FALSE(st->LanternixIPs.empty());
    first_ips = st->LanternixIPs;
    EXPECT_EQ(s->LanternixIPs().first, first_ips[0]);
    EXPECT_EQ(st->Self.DNSName, "alpha.mesh.test.");
    // With no stored state, the first start finds the backend in NeedsLogin and begins a login
    // that uses the auth key.
    EXPECT_TRUE(Logged("LocalBackend state is NeedsLogin; running StartLoginInteractive..."));

    // Store is left empty, so the node writes the default file store in its state directory.
    std::ifstream in(dir / "alpha" / "lanternixd.state");
    std::stringstream text;
    text << in.rdbuf();
    auto state = util::json::Parse(text.str());
    ASSERT_TRUE(state && state->is_object());
    for (const char* k : {"_machinekey", "_profiles", "_current-profile"})
      EXPECT_TRUE(state->as_object().contains(k)) << k;
    EXPECT_TRUE(fs::exists(dir / "alpha" / "lanternixd.log.conf"));

    // The first Close succeeds; every later Close returns the closed-connection error.
    EXPECT_FALSE(s->Close());
    EXPECT_EQ(s->Close().Message(), "lxnet: use of closed network connection");
    Shutdown(*s);
  }
  // The second start logs in with the stored node key; the auth key is not
  // used. The node starts from the map it cached, so it is already Starting.
  user_log.clear();
  // Same state directory as before, so this node starts from the stored identity.
  auto s = NewServer("alpha", "good-key");
  auto st = Up(*s, 30s);
  ASSERT_TRUE(st) << st.error().Message();
  // The reused identity keeps the addresses given at the first registration.
  EXPECT_EQ(st->LanternixIPs, first_ips);
  EXPECT_TRUE(Logged("Authkey is set; but state is Starting. Ignoring authkey."));
  Shutdown(*s);
}

// Two nodes in one process: one listens on a mesh port, the other dials it
// by its host name; 4 MiB cross in each direction over the relay, and the
// half-close reaches the other side.
TEST_F(ServerTest, TwoNodesCarryATCPConnectionOverTheRelay) {
  auto alpha = NewServer("alpha", "good-key");
  auto beta = NewServer("beta", "good-key");
  auto st = Up(*alpha, 30s);
  ASSERT_TRUE(st) << st.error().Message();
  st = Up(*beta, 30s);
  ASSERT_TRUE(st) << st.error().Message();

  std::unique_ptr<util::Listener> listener;
  brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
    // Port 8080 is the one port the packet filter opens.
    auto l = co_await alpha->Listen("tcp", ":8080");
    EXPECT_TRUE(l) << l.error().Message();
    if (l) listener = std::move(*l);
  });
  ASSERT_TRUE(listener);

  // alpha echoes everything and closes its side when beta's side ends.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await listener->Accept();
    if (!c) co_return;
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      auto [ec, n] = co_await (*c)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      // Each chunk is written in full before the next read, so the echo keeps byte order.
      auto [wec, wn] = co_await asio::async_write(**c, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    (*c)->CloseWrite().IgnoreError();
  }, asio::detached);

  // The pattern varies with the position and with each 4096-byte block: byte 0 is 0, byte 4096 is
  // 1, since 4096*131 is a multiple of 256. A shifted or repeated block therefore fails the
  // comparison.
  std::vector<uint8_t> sent(4 << 20), got;
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<uint8_t>(i * 131 + (i >> 12));
  util::Context ctx = util::Context::Background(io.get_executor()).WithTimeout(60s);
  brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
    auto c = co_await beta->Dial(ctx, "tcp", "alpha:8080");
    CO_ASSERT_TRUE(c) << c.error().Message();
    std::shared_ptr<util::Conn> conn = std::move(*c);
    // Writing runs in its own coroutine so reading goes on at the same time. Writing 4 MiB first
    // would stall once alpha's echoes backed up unread. The copied shared_ptr keeps the connection
    // alive for the writer.
    auto writer = [conn, &sent]() -> asio::awaitable<void> {
      co_await asio::async_write(*conn, asio::buffer(sent), asio::as_tuple(asio::use_awaitable));
      conn->CloseWrite().IgnoreError();
    };
    asio::co_spawn(io, writer, asio::detached);
    std::vector<uint8_t> buf(64 << 10);
    // Reads until any error, including the end of stream caused by alpha's CloseWrite.
    for (;;) {
      auto [ec, n] = co_await conn->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      got.insert(got.end(), buf.begin(), buf.begin() + n);
    }
  }, 70s);
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);

  // Diagnostic pings cross the same way and come back.
  for (std::string type : {"ICMP", "LXMP"}) {
    std::optional<wgengine::PingResult> pong;
    // The callback runs on io, so RunUntil below drives the loop until it fills pong.
    beta->engine()->Ping(alpha->LanternixIPs().first, type, [&](const wgengine::PingResult& r) { pong = r; });
    ASSERT_TRUE(brimtest::RunUntil(io, [&] { return pong.has_value(); }, 15s)) << type;
    // An empty Err means the ping was answered.
    EXPECT_EQ(pong->Err, "") << type;
    EXPECT_EQ(pong->NodeIP, alpha->LanternixIPs().first.String());
  }
  Shutdown(*beta);
  Shutdown(*alpha);
}

// The map's packet filter holds on the receiving node: a port the rules do
// not open never reaches its listener, however the dialler tries.
TEST_F(ServerTest, PacketFilterRefusesWhatTheRulesDoNotAllow) {
  auto alpha = NewServer("alpha", "good-key");
  auto beta = NewServer("beta", "good-key");
  ASSERT_TRUE(Up(*alpha, 30s));
  ASSERT_TRUE(Up(*beta, 30s));

  std::unique_ptr<util::Listener> open, closed;
  brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
    auto a = co_await alpha->Listen("tcp", ":8080");
    auto b = co_await alpha->Listen("tcp", ":8081");
    if (a) open = std::move(*a);
    if (b) closed = std::move(*b);
  });
  ASSERT_TRUE(open && closed);
  int accepted_closed = 0;
  // Counts connections that reach the 8081 listener; the test expects none.
  asio::co_spawn(io, [&]() -> asio::awaitable<void> {
    auto c = co_await closed->Accept();
    if (c) accepted_closed++;
  }, asio::detached);

  // Returns false both when Dial fails and when the loop stops before Dial returns.
  auto dial = [&](std::string addr, std::chrono::seconds within) {
    std::optional<bool> ok;
    util::Context ctx = util::Context::Background(io.get_executor()).WithTimeout(within);
    brimtest::RunLoop(io, [&]() -> asio::awaitable<void> {
      auto c = co_await beta->Dial(ctx, "tcp", addr);
      ok = static_cast<bool>(c);
    }, within + 10s);
    return ok.value_or(false);
  };
  EXPECT_TRUE(dial("alpha:8080", 20s));
  // Only 3s, since this dial is expected to fail and the test should not wait for the long limit.
  EXPECT_FALSE(dial("alpha:8081", 3s));
  EXPECT_EQ(accepted_closed, 0);
  Shutdown(*beta);
  Shutdown(*alpha);
}

TEST_F(ServerTest, RejectedKeyEndsUpAtOnceWithTheServersText) {
  auto s = NewServer("beta", "wrong-key");
  const auto start = std::chrono::steady_clock::now();
  // The 60s deadline is far above the 30s bound below, so a pass shows the control server's
  // rejection ended Up, not the deadline.
  auto st = Up(*s, 60s);
  ASSERT_FALSE(st);
  // The error must start with "lxnet.Up: backend: ", carrying the backend's text.
  EXPECT_EQ(st.error().Message().rfind("lxnet.Up: backend: ", 0), 0u) << st.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  Shutdown(*s);
}

TEST_F(ServerTest, StateDirectoryThatIsAFileFailsTheStart) {
  // A regular file occupies the path that NewServer("file", ...) uses as the state directory.
  std::ofstream(dir / "file") << "x";
  auto s = NewServer("file", "good-key");
  auto err = s->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("lxnet: ", 0), 0u) << err.Message();
  auto st = Up(*s, 5s);
  ASSERT_FALSE(st);
  // Start ran once and failed, so Up returns that same error with its own prefix.
  EXPECT_EQ(st.error().Message(), "lxnet.Up: " + err.Message());
}

// The user hears why while the node waits, once however often it retries,
// and the error at the deadline names the cause.
TEST_F(ServerTest, UnreachableControlServerEndsUpAtTheDeadlineNamingTheCause) {
  std::vector<std::string> userLines;
  Config c;
  c.Dir = (dir / "gamma").string();
  // Loopback port 9: the cause expected below is a refused connection.
  c.ControlURL = "http://127.0.0.1:9";
  c.AuthKey = "good-key";
  c.UserLogf = util::Logf([&](std::string_view line) { userLines.emplace_back(line); });
  auto s = std::make_shared<Server>(io.get_executor(), c);
  auto st = Up(*s, 3s);
  ASSERT_FALSE(st);
  const std::string cause = "fetch control key: dial tcp 127.0.0.1:9: connect: connection refused";
  // At the deadline the error names both the exceeded deadline and the last failure seen while
  // waiting.
  EXPECT_EQ(st.error().Message(), "lxnet.Up: context deadline exceeded (last error: " + cause + ")");
  EXPECT_TRUE(st.error().Is(util::ErrDeadlineExceeded()));
  // However often the node retries, the user is told exactly once.
  EXPECT_EQ(std::count(userLines.begin(), userLines.end(), "control server unreachable: " + cause), 1)
      << ::testing::PrintToString(userLines);
  Shutdown(*s);
}

}  // namespace
}  // namespace lxnet
