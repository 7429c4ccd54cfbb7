/*
 * Exercises the forwarding code over loopback TCP and a TestNode. It covers peer-name resolution,
 * half-close and reset passing through pipe, a refused target, and how acceptLoop treats closed,
 * temporary and other accept errors. A Recorder parses every emitted event back into JSON so tests
 * can pick events by name.
 */
#include "net-helper/forward.h"

#include <gtest/gtest.h>

#include "net-helper/testnode.h"
#include "testing/loop.h"
#include "testing/platform.h"
#include "testing/stream.h"
#include "util/accept_backoff.h"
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

struct Recorder {
  std::vector<boost::json::object> events;
  // Each line is parsed back into an object. The lambda captures this, so a Recorder must stay
  // where it was built while its writer is in use.
  EventWriter writer{[this](std::string_view line) { events.push_back(util::json::Parse(line)->as_object()); }};
  std::vector<boost::json::object> named(std::string_view name) const {
    std::vector<boost::json::object> out;
    for (const auto& e : events)
      if (e.at("event").as_string() == name) out.push_back(e);
    return out;
  }
};

// Two connected host TCP connections: {dialled side, accepted side}.
asio::awaitable<std::pair<std::unique_ptr<util::Conn>, std::unique_ptr<util::Conn>>> tcpPair(
    asio::any_io_executor ex) {
  // Port 0 lets the system pick a free port; dialling before accepting works because the listener
  // already queues the connection.
  auto ln = co_await util::ListenTCP(ex, "127.0.0.1:0");
  auto dialled = co_await util::DialTCP(util::Context::Background(ex), (*ln)->Addr());
  auto accepted = co_await (*ln)->Accept();
  EXPECT_TRUE(dialled && accepted);
  co_return std::make_pair(std::move(*dialled), std::move(*accepted));
}

TEST(Forward, ResolvePeerByNameDnsNameAndFirstLabel) {
  auto node = std::make_shared<TestNode>(lxnet::Config{});
  using testnode::makeMapPeer;
  netmap::NetworkMap nm;
  nm.Peers = {makeMapPeer("DB", "db.mesh.example.", {"100.64.0.7", "fd7a:115c:a1e0::7"}),
              makeMapPeer("frontend", "web.mesh.example.", {"100.64.0.8"}),
              makeMapPeer("six", "six.mesh.example.", {"fd7a:115c:a1e0::9"}),
              makeMapPeer("ghost", "ghost.mesh.example.", {}),
              makeMapPeer("kiosk", "", {"100.64.0.10"})};
  // The peers include an upper-case host name, a host name that differs from its DNS label, an
  // IPv6-only peer, a peer without addresses and one without a DNS name.
  node->peers = ipnlocal::PeerIndex(nm);

  // Cases cover the host name, the DNS name in other case, the first label and an IPv6 result in
  // brackets. The rest (no address, an unknown name, literals and input without a port) are all
  // expected back unchanged.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"db:5432", "100.64.0.7:5432"},
      {"DB.Mesh.Example:1", "100.64.0.7:1"},
      {"web:80", "100.64.0.8:80"},
      {"frontend:80", "100.64.0.8:80"},
      {"six:22", "[fd7a:115c:a1e0::9]:22"},
      {"\xe2\x84\xaaiosk:9", "100.64.0.10:9"},  // Kelvin sign folds to k
      {"ghost:22", "ghost:22"},                   // matches, but has no address
      {"nobody:22", "nobody:22"},
      {"[fe80::1%eth0]:22", "[fe80::1%eth0]:22"},  // a zoned address is no literal
      {"100.64.0.7:22", "100.64.0.7:22"},
      {"[fd7a::1]:22", "[fd7a::1]:22"},
      {"db", "db"},
  };
  for (const auto& c : cases) EXPECT_EQ(resolvePeer(*node, c.in), c.want) << c.in;
  // Names come from the node's index, never from a status snapshot.
  EXPECT_EQ(node->statusReads, 0);
}

// A serve rule's accept loop in front of a host server: both directions carry
// on after the other one has half-closed.
TEST(Forward, InboundPipesWithHalfCloseBothWays) {
  Recorder rec;
  RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    auto ex = io.get_executor();
    // A cancelable run context; cancelling it later is what closes the mesh listener.
    auto runCtx = util::Context::Background(ex).WithCancel();
    auto node = std::make_shared<TestNode>(lxnet::Config{});
    auto target = co_await util::ListenTCP(ex, "127.0.0.1:0");
    auto mesh = co_await node->Listen("tcp", ":8080");
    EXPECT_TRUE(target && mesh);
    std::string targetAddr = (*target)->Addr();
    bool loopDone = false;
    // The completion handler records when acceptLoop has returned.
    asio::co_spawn(ex,
                   acceptLoop(runCtx, std::move(*mesh),
                              [&rec, targetAddr](std::unique_ptr<util::Conn> c) {
                                return handleInbound(rec.writer, targetAddr, std::move(c));
                              },
                              rec.writer),
                   [&](std::exception_ptr) { loopDone = true; });

    // The peer finishes sending first and still gets the answer.
    auto peerConn = co_await util::DialTCP(runCtx, node->meshPorts["8080"]);
    auto server = co_await (*target)->Accept();
    EXPECT_TRUE(peerConn && server);
    // The peer half-closes first. The pipe must pass that on as a half-close so that ReadAll on
    // the server ends, while the answer still flows back.
    co_await WriteAll(**peerConn, "question");
    (*peerConn)->CloseWrite().IgnoreError();
    EXPECT_EQ(co_await ReadAll(**server), "question");
    co_await WriteAll(**server, "answer");
    (*server)->CloseWrite().IgnoreError();
    EXPECT_EQ(co_await ReadAll(**peerConn), "answer");

    // The target finishes first and still gets the peer's late reply.
    auto peer2 = co_await util::DialTCP(runCtx, node->meshPorts["8080"]);
    auto server2 = co_await (*target)->Accept();
    // The mirror case: the target half-closes first and the peer's late reply still arrives.
    co_await WriteAll(**server2, "greeting");
    (*server2)->CloseWrite().IgnoreError();
    EXPECT_EQ(co_await ReadAll(**peer2), "greeting");
    co_await WriteAll(**peer2, "late reply");
    (*peer2)->CloseWrite().IgnoreError();
    EXPECT_EQ(co_await ReadAll(**server2), "late reply");

    auto in = rec.named("connection");
    EXPECT_EQ(in.size(), 2u);
    if (!in.empty()) {
      EXPECT_EQ(in[0].at("direction").as_string(), "in");
      // The event's from is the mesh connection's remote address, which is the dialling peer's
      // local address.
      EXPECT_EQ(in[0].at("from").as_string(), (*peerConn)->LocalAddr());
    }

    // The run context's end closes the listener; the loop returns quietly.
    runCtx.Cancel();
    EXPECT_TRUE(co_await WaitUntil([&] { return loopDone; }));
    // After the loop has ended the listener is closed, so a new dial must fail.
    auto late = co_await util::DialTCP(util::Context::Background(ex), node->meshPorts["8080"]);
    EXPECT_FALSE(late);
    // Ending through a closed listener emits no error event.
    EXPECT_TRUE(rec.named("error").empty());
  });
}

TEST(Forward, RefusedTargetClosesTheMeshConnectionAtOnce) {
  Recorder rec;
  RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    auto ex = io.get_executor();
    auto bg = util::Context::Background(ex);
    // Listening and then closing at once yields an address that refuses connections.
    auto closed = co_await util::ListenTCP(ex, "127.0.0.1:0");
    std::string deadAddr = (*closed)->Addr();
    (*closed)->Close().IgnoreError();

    auto ln = co_await util::ListenTCP(ex, "127.0.0.1:0");
    auto client = co_await util::DialTCP(bg, (*ln)->Addr());
    auto accepted = co_await (*ln)->Accept();
    // Awaited directly, so the checks below run after the handler has finished.
    co_await handleInbound(rec.writer, deadAddr, std::move(*accepted));
    // Reset, not left hanging and not a clean end that reads like an empty answer.
    const auto ended = co_await ReadError(**client);
    EXPECT_TRUE(brimtest::IsAbortSeenByPeer(ended)) << ended.message();

    auto errors = rec.named("error");
    EXPECT_EQ(errors.size(), 1u);
    if (!errors.empty()) {
      EXPECT_EQ(errors[0].at("stage").as_string(), "forward");
      // The event carries the dial error's text as it stands, including the dead address.
      EXPECT_EQ(errors[0].at("message").as_string(), "dial tcp " + deadAddr + ": connect: connection refused");
    }
  });
}

// A reset on one side ends the pipe even when the other side neither reads
// nor sends: it is reset too, instead of both staying open for ever.
TEST(Forward, ResetOnEitherSideResetsTheOther) {
  for (bool clientResets : {true, false}) {
    SCOPED_TRACE(clientResets ? "client resets" : "target resets");
    RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
      auto ex = io.get_executor();
      // client talks to clientEnd and target to targetEnd; the pipe joins clientEnd to targetEnd.
      auto [client, clientEnd] = co_await tcpPair(ex);
      auto [targetEnd, target] = co_await tcpPair(ex);
      bool piped = false;
      asio::co_spawn(ex, pipe(std::move(clientEnd), std::move(targetEnd)), [&](std::exception_ptr) { piped = true; });
      // The target never reads this data, so at the reset one side is neither reading nor sending.
      co_await WriteAll(*client, "request");  // in flight, never read by the target
      // Gives the pipe time to copy the request before the reset.
      co_await Sleep(20ms);
      (clientResets ? client : target)->Abort().IgnoreError();
      auto& other = clientResets ? target : client;
      const auto ended = co_await ReadError(*other);
      EXPECT_TRUE(brimtest::IsAbortSeenByPeer(ended)) << ended.message();
      // The pipe itself must also finish, not only reset the other side.
      EXPECT_TRUE(co_await WaitUntil([&] { return piped; }));
    });
  }
}

asio::awaitable<void> countCall(int* calls) {
  ++*calls;
  co_return;
}

// Errors that pass by themselves (here too many open files) are retried:
// the loop keeps serving, and a burst of them is reported once.
TEST(Forward, TemporaryAcceptErrorsAreRetriedAndReportedRarely) {
  namespace errc = boost::system::errc;
  class ScriptedListener : public util::Listener {
   public:
    std::vector<util::Result<std::unique_ptr<util::Conn>>> script;
    size_t accepts = 0;
    asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Accept() override {
      // Once the script runs out, the listener returns a closed error wrapped with %w, which
      // acceptLoop treats as a quiet end.
      if (accepts == script.size()) co_return util::Errorf("accept tcp 127.0.0.1:1: %w", util::ErrClosed());
      co_return std::move(script[accepts++]);
    }
    util::Error Close() override { return {}; }
    std::string Addr() const override { return "127.0.0.1:1"; }
  };
  // Builds a failure that carries both an errc code and the message text the event will show.
  auto failure = [](errc::errc_t code, std::string text) -> util::Result<std::unique_ptr<util::Conn>> {
    return util::Error::FromCode(errc::make_error_code(code), "accept tcp 127.0.0.1:1: " + text);
  };
  auto listener = std::make_shared<ScriptedListener>();
  // Script: four failures in a row, a connection, two failures of other kinds, a connection, then
  // the closed end.
  for (int i = 0; i < 4; i++) listener->script.push_back(failure(errc::too_many_files_open, "too many open files"));
  // A null connection is enough, because the handler never touches it.
  listener->script.push_back(std::unique_ptr<util::Conn>());
  listener->script.push_back(failure(errc::no_buffer_space, "no buffer space available"));
  listener->script.push_back(failure(errc::connection_aborted, "software caused connection abort"));
  listener->script.push_back(std::unique_ptr<util::Conn>());

  Recorder rec;
  int handled = 0;
  RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    auto ctx = util::Context::Background(io.get_executor()).WithCancel();
    // Awaited directly; it returns once the script is used up and the closed error comes back.
    co_await acceptLoop(ctx, listener, [&handled](std::unique_ptr<util::Conn>) { return countCall(&handled); },
                        rec.writer);
    co_await Sleep(10ms);  // the handlers run in tasks of their own
    // Ends ctx so that the watcher acceptLoop spawned stops waiting.
    ctx.Cancel();
  });
  // Every scripted entry was consumed, so the temporary errors never ended the loop.
  EXPECT_EQ(listener->accepts, listener->script.size());
  EXPECT_EQ(handled, 2);
  auto errors = rec.named("error");
  // The test expects all six failures to fall within one report interval. The success between them
  // does not reset the report time, so only the first failure is reported.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("stage").as_string(), "accept");
  EXPECT_EQ(errors[0].at("message").as_string(), "accept tcp 127.0.0.1:1: too many open files");
}

TEST(AcceptBackoff, PausesGrowToASecondAndReportsOncePerInterval) {
  util::AcceptBackoff b(kAcceptReportInterval);
  // A fixed time point, so the test does not depend on how much real time passes between calls.
  auto t = util::AcceptBackoff::Clock::time_point() + std::chrono::hours(1);
  auto first = b.Failed(t);
  EXPECT_EQ(first.pause, util::AcceptBackoff::kFirstPause);
  EXPECT_TRUE(first.report);
  // The second failure in a row doubles the pause and, at the same time, is not reported.
  EXPECT_EQ(b.Failed(t).pause, 2 * util::AcceptBackoff::kFirstPause);
  // One second after the first report is still inside the interval, so none of these report.
  for (int i = 0; i < 20; i++) EXPECT_FALSE(b.Failed(t + std::chrono::seconds(1)).report);
  // After 23 failures in a row, the doubling has reached kMaxPause.
  EXPECT_EQ(b.Failed(t).pause, util::AcceptBackoff::kMaxPause);
  // A full interval after the last report, reporting is allowed again.
  EXPECT_TRUE(b.Failed(t + kAcceptReportInterval).report);
  b.Succeeded();
  // Succeeded resets the pause to kFirstPause but keeps the report time, so one second after the
  // last report this failure stays silent.
  auto again = b.Failed(t + kAcceptReportInterval + std::chrono::seconds(1));
  EXPECT_EQ(again.pause, util::AcceptBackoff::kFirstPause);
  EXPECT_FALSE(again.report);
}

TEST(Forward, AcceptErrorOtherThanClosedIsReportedOnce) {
  class FailingListener : public util::Listener {
   public:
    asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Accept() override {
      // An error with a message but no system code. The loop must take the non-temporary branch,
      // report it and return, since otherwise it would retry and the test would not finish.
      co_return util::Error::New("accept tcp 127.0.0.1:1: too many open files");
    }
    util::Error Close() override { return {}; }
    std::string Addr() const override { return "127.0.0.1:1"; }
  };
  Recorder rec;
  RunLoop([&](asio::io_context& io) -> asio::awaitable<void> {
    auto ctx = util::Context::Background(io.get_executor()).WithCancel();
    // A null handler is fine here, because no connection is ever accepted.
    co_await acceptLoop(ctx, std::make_shared<FailingListener>(), nullptr, rec.writer);
    ctx.Cancel();
  });
  auto errors = rec.named("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].at("stage").as_string(), "accept");
  EXPECT_EQ(errors[0].at("message").as_string(), "accept tcp 127.0.0.1:1: too many open files");
}

}  // namespace
}  // namespace nethelper
