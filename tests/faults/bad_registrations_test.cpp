// Ten thousand registrations with keys the control server never issued,
// each from a machine of its own over a control channel of its own, while
// two real nodes register and forward: every one is refused, nothing of
// them is kept, the log takes a line every few seconds, and the server's
// memory stays bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <iostream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "cmd/brimfolio-control/registration_test.h"
#include "control/lx2021/lx2021.h"
#include "faults/loopback_pair.h"
#include "util/hostnet.h"
#include "util/jsoncodec/jsoncodec.h"

namespace faults {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace testsupport;
using BadRegistrations = LoopbackPairTest;

struct Tally {
  std::atomic<int> refused{0}, accepted{0}, failed{0};
};

// One registration with a key of its own making, from a new machine.
asio::awaitable<void> RegisterWithABadKey(util::Context ctx, std::string url, key::MachinePublic server, int i,
                                          Tally& tally) {
  lx2021::ClientOpts o;
  o.ServerURL = url;
  o.PrivKey = key::NewMachine();
  o.ServerPubKey = server;
  o.Dialer = [](const util::Context& c, const std::string& a) { return util::DialTCP(c, a); };
  auto client = lx2021::Client::New(o);
  if (!client) {
    tally.failed++;
    co_return;
  }
  const key::NodePrivate node = key::NewNode();
  std::string body =
      util::jsoncodec::Marshal(controlserver::RegisterReq(node.Public(), "guess-" + std::to_string(i), "intruder"));
  std::string path = "/machine/register";
  auto resp = co_await (*client)->Post(ctx, std::move(path), std::move(body), node.Public());
  if (!resp || (*resp)->status != 200) {
    tally.failed++;
    co_return;
  }
  auto all = co_await (*resp)->body().ReadAll(ctx, 1 << 20);
  auto answer = all ? util::jsoncodec::Unmarshal<lantcfg::RegisterResponse>(*all)
                    : util::Result<lantcfg::RegisterResponse>(all.error());
  if (!answer) tally.failed++;
  else if (answer->Error.empty()) tally.accepted++;
  else tally.refused++;
  (*client)->Close();
}

TEST_F(BadRegistrations, TenThousandAreRefusedWhileRealNodesJoin) {
  constexpr int kAttempts = 10'000, kConcurrency = 32;
  Process& control = mesh_->StartControl();
  auto ready = control.WaitEvent("ready", 0s);
  ASSERT_TRUE(ready);
  auto server = key::MachinePublic::Parse(Str(*ready, "machine_key"));
  ASSERT_TRUE(server);

  Tally tally;
  asio::io_context io;
  std::atomic<int> next{0};
  util::Context root = util::Context::Background(io.get_executor());
  const std::function<asio::awaitable<void>()> worker = [&]() -> asio::awaitable<void> {
    for (int i = next++; i < kAttempts; i = next++) {
      util::Context one = root.WithTimeout(30s);
      co_await RegisterWithABadKey(one, mesh_->controlURL, *server, i, tally);
    }
  };
  for (int w = 0; w < kConcurrency; w++) asio::co_spawn(io, worker(), asio::detached);
  std::thread flood([&] { io.run(); });
  const auto start = std::chrono::steady_clock::now();

  while (next < kAttempts / 10) std::this_thread::sleep_for(50ms);
  StartAlpha();
  StartBeta();
  ExpectExchange("during the flood");
  flood.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  EXPECT_EQ(tally.accepted, 0);
  EXPECT_EQ(tally.refused, kAttempts) << tally.failed << " attempts failed outright";
  const uint64_t peak = PeakRSSMiB(control.pid());
  std::cout << kAttempts << " refused in " << seconds << " s (" << kAttempts / seconds
            << " a second); control server peak RSS " << peak << " MiB\n";
  EXPECT_LT(peak, kBoundedRSSMiB);
  // One line every few seconds, not one an attempt.
  size_t lines = 0;
  const std::string log = control.Stderr();
  for (size_t at = log.find("refused registration"); at != std::string::npos;
       at = log.find("refused registration", at + 1)) {
    lines++;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 1 + static_cast<size_t>(seconds / 5) + 1);
  auto nodes = mesh_->RunAdmin({"nodes"});
  EXPECT_EQ(nodes.out.find("intruder"), std::string::npos) << nodes.out;
  ExpectExchange("after the flood");
}

}  // namespace
}  // namespace faults
