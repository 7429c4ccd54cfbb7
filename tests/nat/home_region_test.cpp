// Two relay regions, each a `brimfolio-control relay` process behind a
// delayer of its own, all inside isolated namespaces. The nodes take the
// nearer region as home, keep it while the other is only a little better,
// and move once the other is clearly better.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "support/delayer.h"
#include "support/netns_pair.h"
#include "util/format.h"

namespace nat {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

constexpr char kControlListen[] = "10.0.0.1:8080";
constexpr char kSecret[] = "home-region-test-secret";
constexpr int kRelayPort = 8443, kSTUNPort = 3478;
// A report comes at least every 20 to 26 seconds while the nodes are busy;
// the first after a change of delay may have measured across it.
constexpr auto kReportWait = 60s;

// One region: the relay's STUN server listens on `relayIP`, its relay on
// every address at `relayPort` (so that its certificate names `frontIP` as
// well), and nodes reach both through a delayer on `frontIP`, the address
// the map gives them.
struct Region {
  int id, relayPort;
  std::string code, frontIP, relayIP;
  std::chrono::milliseconds delay;  // each way, at the start
  std::unique_ptr<Delayer> delayer;
};

// The latency of `region` in a report line ("zezedist=901v4:50,902v4:121").
std::optional<int> ReportedLatencyMS(const std::string& line, int region) {
  std::smatch m;
  const std::regex re("[=,]" + std::to_string(region) + "v4:([0-9]+)");
  if (!std::regex_search(line, m, re)) return std::nullopt;
  return std::stoi(m[1]);
}

class HomeRegion : public NetnsPairTest {
 protected:
  void SetUp() override {
    Prepare(/*needsNft=*/false);
    if (IsSkipped()) return;
    std::ofstream(dir_ / "secret") << kSecret << "\n";
    // The nodes need an interface beside the loopback, or they take the
    // network for down: "lab" joins an otherwise empty LAN, and that
    // interface holds every address of the test.
    lab_ = &net_->Add("lab");
    net_->Attach(*lab_, net_->AddLan("lan"), "10.0.0.1/24");
    ASSERT_TRUE(net_->ok()) << "could not build the networks " << net_->prefix() << "-*";
    for (const char* ip : {"10.0.0.11", "10.0.0.12", "10.0.0.21", "10.0.0.22"}) {
      ASSERT_TRUE(lab_->Exec(std::string("ip addr add ") + ip + "/24 dev eth0")) << ip;
    }
  }

  void TearDown() override {
    NetnsPairTest::TearDown();
    io_.stop();
    if (ioThread_.joinable()) ioThread_.join();
  }

  // Starts the relay of `r` and its delayer; the region's entry in the
  // control server's configuration.
  std::string StartRegion(Region& r) {
    Process& relay = mesh_->Spawn(
        "relay-" + r.code, BRIMFOLIO_CONTROL,
        {"relay", "--state-dir", (dir_ / r.code).string(), "--listen", "0.0.0.0:" + std::to_string(r.relayPort),
         "--stun-listen", r.relayIP + ":" + std::to_string(kSTUNPort), "--control-url",
         std::string("http://") + kControlListen, "--secret-file", (dir_ / "secret").string()},
        {.netns = lab_->name()});
    auto ready = relay.WaitEvent("ready", 20s);
    EXPECT_TRUE(ready) << relay.Describe();
    const std::string certName = ready ? Str(*ready, "cert_name") : "";
    lab_->Run([&] {
      const auto at = [](const std::string& ip, int port) { return ip + ":" + std::to_string(port); };
      r.delayer = std::make_unique<Delayer>(
          io_, r.delay,
          std::vector<DelayRule>{{DelayRule::Proto::UDP, at(r.frontIP, kSTUNPort), at(r.relayIP, kSTUNPort)},
                                 {DelayRule::Proto::TCP, at(r.frontIP, kRelayPort), at(r.relayIP, r.relayPort)}});
    });
    EXPECT_TRUE(r.delayer) << "delayer of " << r.code;
    return util::Sprintf(
        R"({"RegionID": %d, "RegionCode": "%s", "RegionName": "%s", "Nodes": [{"Name": "%da", "HostName": "%s",
            "IPv4": "%s", "IPv6": "none", "ZEZEPort": %d, "STUNPort": %d, "CertName": "%s"}]})",
        r.id, r.code, r.code, r.id, r.frontIP, r.frontIP, kRelayPort, kSTUNPort, certName);
  }

  void Start() {
    regions_.push_back({901, 8501, "near", "10.0.0.11", "10.0.0.21", 150ms, nullptr});
    regions_.push_back({902, 8502, "far", "10.0.0.12", "10.0.0.22", 300ms, nullptr});
    std::string entries;
    for (auto& r : regions_) entries += (entries.empty() ? "" : ", ") + StartRegion(r);
    ASSERT_FALSE(HasFailure());
    // The delayers open sockets as clients come, so their loop runs inside too.
    ioThread_ = std::thread([this] { lab_->Run([this] { io_.run(); }); });

    const fs::path config = dir_ / "control.json";
    std::ofstream(config) << R"({"relay_secret": ")" << kSecret << R"(", "own_relay": false, "relay_regions": [)"
                          << entries << "]}";
    mesh_->StartControl(kControlListen, {"--config", config.string()}, {.netns = lab_->name()});
    ASSERT_FALSE(mesh_->controlURL.empty());

    StartPair(*lab_, *lab_);
  }

  // Waits for beta's first report, from byte `from` of its log on, that saw
  // region 902 faster than `belowMS`; sets *next past it.
  std::string WaitReportWithFar(int belowMS, size_t from, size_t* next) {
    const auto deadline = std::chrono::steady_clock::now() + kReportWait;
    for (size_t at = from; std::chrono::steady_clock::now() < deadline;) {
      auto line = betaNode_->WaitStderrLine(" report: ", 1s, at, &at);
      if (!line) continue;
      if (auto far = ReportedLatencyMS(*line, 902); far && *far < belowMS) {
        *next = at;
        return *line;
      }
    }
    ADD_FAILURE() << "no report saw region 902 below " << belowMS << " ms";
    return "";
  }

  Netns* lab_ = nullptr;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(io_);
  std::thread ioThread_;
  std::vector<Region> regions_;
};

TEST_F(HomeRegion, NearerRegionIsHomeAndOnlyAClearlyBetterOneTakesOver) {
  Start();
  ASSERT_FALSE(HasFailure());
  // Round trips of about 300 ms to "near" and 600 ms to "far": long beside
  // what a busy machine adds to a measurement. Until its first report a node
  // may start from either region.
  size_t at = 0;
  const auto first = betaNode_->WaitStderrLine(" report: ", 30s, 0, &at);
  ASSERT_TRUE(first) << "beta made no report";
  EXPECT_NE(first->find(" zeze=901 "), std::string::npos) << *first;
  EXPECT_TRUE(betaNode_->WaitStderr("magicsock: home is now zeze-901 (near)", 5s)) << "beta's first home";
  EXPECT_TRUE(alphaNode_->WaitStderr("magicsock: home is now zeze-901 (near)", 30s)) << "alpha's first home";
  ExpectExchange("through the near region");
  ASSERT_FALSE(HasFailure());

  // "far" comes down to about 240 ms: better, but not by a third (a
  // measurement is never below the delays), so home stays. A report counts
  // once it saw "far" within 45 ms of its round trip: time enough for a
  // busy machine.
  regions_[1].delayer->SetDelay(120ms);
  const size_t stayFrom = betaNode_->Stderr().size();
  const std::string slightly = WaitReportWithFar(285, stayFrom, &at);
  EXPECT_NE(slightly.find(" zeze=901 "), std::string::npos) << slightly;
  EXPECT_EQ(betaNode_->Stderr().substr(stayFrom, at - stayFrom).find("home is now"), std::string::npos) << "home moved";
  ExpectExchange("still through the near region");

  // "far" comes down to almost nothing: clearly better, and home moves.
  regions_[1].delayer->SetDelay(0ms);
  const size_t moveFrom = at;
  const std::string clearly = WaitReportWithFar(100, at, &at);
  EXPECT_NE(clearly.find(" zeze=902 "), std::string::npos) << clearly;
  EXPECT_TRUE(betaNode_->WaitStderrLine("magicsock: home is now zeze-902 (far)", 5s, 0)) << "beta moved";
  const std::string since = betaNode_->Stderr().substr(moveFrom);
  EXPECT_EQ(since.find("home is now"), since.rfind("home is now")) << "moved once:\n" << since;
  ExpectExchange("after the move");
}

}  // namespace
}  // namespace nat
