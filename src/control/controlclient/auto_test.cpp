/*
 * Drives Auto against FakeControl on a test loop. It logs in and checks the statuses the observer
 * gets, the status queue's skipping, one-shot host updates and shutdown. It also checks that a
 * paused client stays off the network until unpaused, and that a rejected key reaches the observer
 * as an error.
 */
#include "control/controlclient/auto.h"

#include <gtest/gtest.h>

#include "control/controlclient/fake_control_test.h"
#include "control/controlknobs/knobs.h"
#include "testing/loop.h"

namespace controlclient {
namespace {

struct RecordingObserver : Observer {
  std::vector<Status> statuses;
  void SetControlClientStatus(Client*, const Status& s) override { statuses.push_back(s); }
  size_t WithMaps() const {
    size_t n = 0;
    for (const auto& s : statuses) n += s.NetMap != nullptr;
    return n;
  }
};

std::string NodeFrame() {
  lantcfg::MapResponse m;
  m.Node.emplace();
  m.Node->ID = 5;
  m.Node->StableID = "stable-5";
  m.Node->Name = "test-node.example.mesh.";
  m.Node->User = 7;
  return FrameMapMessage(util::jsoncodec::Marshal(m));
}

TEST(Auto, LogsInPollsAndShutsDown) {
  FakeControl fc;
  fc.map_frames = {NodeFrame()};
  fc.hold_stream = true;
  RecordingObserver obs;
  controlknobs::Knobs knobs;
  auto opts = fc.NewOptions("good");
  opts.Observer = &obs;
  opts.ControlKnobs = &knobs;
  auto a = Auto::New(std::move(opts));
  ASSERT_TRUE(a) << a.error().Message();
  // Before Login there is no goal, so AuthCantContinue is true.
  EXPECT_TRUE((*a)->AuthCantContinue());
  (*a)->Login(LoginDefault);
  EXPECT_TRUE(brimtest::RunUntil(fc.io, [&] { return obs.WithMaps() == 1; }));
  EXPECT_TRUE((*a)->logged_in());
  EXPECT_FALSE((*a)->AuthCantContinue());
  const Status got = obs.statuses.back();
  EXPECT_TRUE(got.LoggedIn);
  EXPECT_TRUE(got.InMapPoll);
  ASSERT_TRUE(got.Persist);
  EXPECT_EQ(got.Persist->UserProfile.ID, 7);
  EXPECT_FALSE(got.Persist->PrivateNodeKey.IsZero());

  // Two map statuses queued back to back: only the newer one is delivered,
  // unless the server turned skipping off.
  for (bool disable : {false, true}) {
    knobs.DisableSkipStatusQueue = disable;
    const size_t before = obs.WithMaps();
    (*a)->SendStatus("test", util::Error(), "", got.NetMap);
    (*a)->SendStatus("test", util::Error(), "", got.NetMap);
    EXPECT_TRUE(brimtest::RunUntil(fc.io, [&] { return obs.WithMaps() >= before + 1; }));
    // Extra polls give a second delivery time to arrive, so the count below is exact rather than a
    // lower bound.
    for (int i = 0; i < 20; i++) fc.io.poll();
    EXPECT_EQ(obs.WithMaps(), before + (disable ? 2 : 1)) << disable;
  }

  // Host information changes lead to one-shot updates without peers.
  lantcfg::Hostinfo hi;
  hi.BackendLogID = "backend-log-id";
  hi.Hostname = "renamed";
  (*a)->SetHostinfo(hi);
  // One-shot updates are told apart from the long poll by Stream being false.
  EXPECT_TRUE(brimtest::RunUntil(fc.io, [&] {
    for (const auto& r : fc.map_requests)
      if (!r.Stream && r.Hostinfo && r.Hostinfo->Hostname == "renamed") return true;
    return false;
  }));

  bool shut = false;
  util::Error late;
  // Logout after Shutdown returns "client closed" without asking the server.
  fc.Run([&]() -> asio::awaitable<void> {
    co_await (*a)->Shutdown();
    shut = true;
    late = co_await (*a)->Logout(fc.ctx);
  });
  EXPECT_TRUE(shut);
  EXPECT_EQ(late.Message(), "client closed");
  EXPECT_TRUE(fc.Logged("Client.Shutdown done."));
}

TEST(Auto, PausedClientStaysOffTheNetwork) {
  FakeControl fc;
  fc.map_frames = {NodeFrame()};
  fc.hold_stream = true;
  RecordingObserver obs;
  auto opts = fc.NewOptions("good");
  opts.Observer = &obs;
  opts.StartPaused = true;
  auto a = Auto::New(std::move(opts));
  ASSERT_TRUE(a);
  (*a)->Login(LoginDefault);
  // With StartPaused the login loop waits in WaitUnpause, so fifty polls make no registration.
  for (int i = 0; i < 50; i++) fc.io.poll();
  EXPECT_TRUE(fc.registrations.empty());
  EXPECT_TRUE(fc.Logged("authRoutine: awaiting unpause"));
  (*a)->SetPaused(false);
  EXPECT_TRUE(brimtest::RunUntil(fc.io, [&] { return obs.WithMaps() == 1; }));
  EXPECT_EQ(fc.registrations.size(), 1u);
  fc.Run([&]() -> asio::awaitable<void> { co_await (*a)->Shutdown(); });
}

TEST(Auto, RegistrationErrorsReachTheObserver) {
  FakeControl fc;
  RecordingObserver obs;
  auto opts = fc.NewOptions("wrong-key");
  opts.Observer = &obs;
  auto a = Auto::New(std::move(opts));
  ASSERT_TRUE(a);
  (*a)->Login(LoginDefault);
  EXPECT_TRUE(brimtest::RunUntil(fc.io, [&] { return !obs.statuses.empty(); }));
  // The first status carries Direct's registration error, and LoggedIn stays false.
  EXPECT_EQ(obs.statuses[0].Err.Message(), "invalid pre-authorisation key");
  EXPECT_FALSE(obs.statuses[0].LoggedIn);
  fc.Run([&]() -> asio::awaitable<void> { co_await (*a)->Shutdown(); });
}

}  // namespace
}  // namespace controlclient
