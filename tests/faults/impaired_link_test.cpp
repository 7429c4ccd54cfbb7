// Two nodes on two LANs joined by a router whose forwarding runs through a
// userspace impairment: packets reordered, duplicated, jittered, squeezed
// through a slow link, or the link cut outright for a while. WireGuard and
// the stack's TCP absorb it all: every echo comes back whole and unchanged.
//
//   lana: control 10.1.0.10, alpha 10.1.0.2, router eth0 10.1.0.1
//   lanb: beta 10.2.0.2, router eth1 10.2.0.1
// Beta reaches alpha (directly, once they find each other) and the control
// server only through the router.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "support/echo_stream.h"
#include "support/impairer.h"
#include "support/netns_pair.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr char kControlAddr[] = "10.1.0.10";

class ImpairedLink : public NetnsPairTest {
 protected:
  // Builds the LANs, starts the impairment with `impairment` and the mesh,
  // and waits until the nodes go direct through the router.
  void Start(const Impairment& impairment) {
    Prepare(/*needsNft=*/false);
    if (IsSkipped()) return;
    Netns& lanA = net_->AddLan("lana");
    Netns& lanB = net_->AddLan("lanb");
    Netns& control = net_->Add("control");
    router_ = &net_->Add("router");
    Netns& alpha = net_->Add("alpha");
    Netns& beta = net_->Add("beta");
    net_->Attach(*router_, lanA, "10.1.0.1/24", "", "eth0");
    net_->Attach(*router_, lanB, "10.2.0.1/24", "", "eth1");
    net_->Attach(control, lanA, std::string(kControlAddr) + "/24", "10.1.0.1");
    net_->Attach(alpha, lanA, "10.1.0.2/24", "10.1.0.1");
    net_->Attach(beta, lanB, "10.2.0.2/24", "10.2.0.1");
    ASSERT_TRUE(net_->ok()) << "could not build the networks " << net_->prefix() << "-*";
    std::string failure;
    impairer_ = Impairer::Start(*router_, {"eth0", "eth1"}, impairment, &failure);
    ASSERT_TRUE(impairer_) << failure;

    mesh_->StartControl(std::string(kControlAddr) + ":0", {}, {.netns = control.name()});
    ASSERT_FALSE(mesh_->controlURL.empty());
    StartPair(alpha, beta);
    ASSERT_FALSE(HasFailure());
    ExpectExchange("first packet");
    ASSERT_TRUE(WaitPeerDirect(*betaNode_, kAlphaDNS, true, kPeerListLag)) << "beta never went direct";
  }

  void TearDown() override {
    impairer_.reset();
    NetnsPairTest::TearDown();
  }

  Netns* router_ = nullptr;
  std::unique_ptr<Impairer> impairer_;
};

struct Case {
  const char* name;
  Impairment impairment;
  uint64_t bytes;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ImpairedLinkCases : public ImpairedLink, public ::testing::WithParamInterface<Case> {};

TEST_P(ImpairedLinkCases, BulkEchoComesBackIntact) {
  const Case& c = GetParam();
  // The nodes find each other on a clean path; the impairment starts with
  // the transfer.
  Start({});
  if (IsSkipped() || HasFailure()) return;
  impairer_->Set(c.impairment);
  const auto before = impairer_->Counters();
  const auto start = std::chrono::steady_clock::now();
  ExpectEchoBulk(c.bytes);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const auto after = impairer_->Counters();
  const uint64_t packets = after.packets - before.packets;
  EXPECT_GT(packets, c.bytes / 1500) << "the transfer did not cross the router";
  if (c.impairment.reorderPercent > 0) {
    EXPECT_GT(after.reordered - before.reordered, packets / 40);
  }
  if (c.impairment.duplicatePercent > 0) {
    EXPECT_GT(after.duplicated - before.duplicated, packets / 40);
  }
  std::cout << c.name << ": " << (c.bytes >> 20) << " MiB echoed in " << seconds << " s; " << packets
            << " packets, " << after.reordered - before.reordered << " reordered, "
            << after.duplicated - before.duplicated << " duplicated, " << after.overflowed - before.overflowed
            << " dropped by the rate's queue\n";
}

INSTANTIATE_TEST_SUITE_P(
    Impairments, ImpairedLinkCases,
    ::testing::Values(
        Case{"ReorderedAndDuplicated", {.delay = 1ms, .reorderPercent = 5, .duplicatePercent = 5}, 64ull << 20},
        Case{"Jittered", {.delay = 5ms, .jitter = 5ms}, 16ull << 20},
        Case{"ThroughASlowLink", {.delay = 5ms, .rateBitsPerSecond = 40'000'000, .queueBytes = 64 * 1024}, 16ull << 20}),
    [](const auto& info) { return std::string(info.param.name); });

// The router's link to beta's LAN goes down (beta's side loses its carrier)
// while a paced echo runs, and comes back: the connection carries on.
TEST_F(ImpairedLink, ConnectionOutlivesLinkFlaps) {
  Start({});
  if (IsSkipped() || HasFailure()) return;
  const int fd = DialForward();
  ASSERT_GE(fd, 0);
  EchoStream stream(fd, 1ull << 40, 1'000'000);
  ASSERT_TRUE(stream.WaitReceived(500'000, 20s));
  for (const auto down : {2s, 30s}) {
    ASSERT_TRUE(router_->Exec("ip link set eth1 down"));
    std::this_thread::sleep_for(down);
    ASSERT_TRUE(router_->Exec("ip link set eth1 up"));
    const uint64_t atReturn = stream.received();
    EXPECT_TRUE(stream.WaitReceived(atReturn + 2'000'000, 90s))
        << "the stream did not resume after the link was down for " << down.count() << " s";
  }
  ExpectIntact(stream.Finish(false));
  ExpectExchange("after the flaps");
}

}  // namespace
}  // namespace faults
