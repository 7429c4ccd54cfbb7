// Floods on loopback while two nodes register and forward: ten thousand
// idle connections to the control server's front door (where its relay
// listens too), from many addresses; and 100 MB/s of garbage datagrams at
// a node's UDP port. The processes keep serving real clients, with their
// peak memory reported and bounded.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <random>
#include <regex>
#include <thread>

#include "faults/loopback_pair.h"
#include "support/echo_stream.h"
#include "util/hostport.h"

namespace faults {
namespace {

using namespace std::chrono_literals;
using namespace testsupport;

constexpr double kGarbageBytesPerSecond = kSanitized ? 10e6 : 100e6;
using Floods = LoopbackPairTest;

sockaddr_in IPv4(const std::string& ip, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

TEST_F(Floods, TenThousandIdleConnectionsDoNotLockNodesOut) {
  constexpr int kIdle = 10'000;
  // Room for the flood in this process and in the server it starts.
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 2 * kIdle) GTEST_SKIP() << "needs a descriptor limit of " << 2 * kIdle;
  files.rlim_cur = 2 * kIdle;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

  Process& control = mesh_->StartControl();
  const auto listen = util::SplitHostPort(mesh_->controlListen);
  ASSERT_TRUE(listen);
  const sockaddr_in server = IPv4(listen->host, static_cast<uint16_t>(std::stoi(listen->port)));
  // 200 from each of 50 addresses, under the per-address cap: only the
  // total cap (4096 by default) holds them back.
  std::vector<int> idle;
  for (int i = 0; i < kIdle; i++) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const sockaddr_in source = IPv4("127.1." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1), 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source), 0) << std::strerror(errno);
    const int r = connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server);
    ASSERT_TRUE(r == 0 || errno == EINPROGRESS) << std::strerror(errno);
    idle.push_back(fd);
  }
  EXPECT_TRUE(control.WaitStderr("at the connection cap", 30s)) << "the flood never reached the cap";

  // The nodes' own connections take the places of the longest idle ones.
  StartAlpha();
  StartBeta();
  ExpectExchange("during the flood");
  const uint64_t peak = PeakRSSMiB(control.pid());
  std::cout << "control server peak RSS with " << kIdle << " idle connections: " << peak << " MiB\n";
  EXPECT_LT(peak, kBoundedRSSMiB);
  for (int fd : idle) close(fd);
  ExpectExchange("after the flood");
}

// The port a node's magic socket reports for its loopback endpoint.
std::optional<uint16_t> MagicPort(Process& node) {
  auto line = node.WaitStderrLine("magicsock: endpoints changed: ", 10s);
  std::smatch m;
  if (!line || !std::regex_search(*line, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) return std::nullopt;
  return static_cast<uint16_t>(std::stoi(m[1]));
}

TEST_F(Floods, GarbageDatagramsAtANodesPortLeaveItForwarding) {
  mesh_->StartControl();
  Process& alpha = StartAlpha();
  StartBeta();
  ASSERT_FALSE(HasFailure());
  ExpectExchange("before the flood");
  const auto port = MagicPort(alpha);
  ASSERT_TRUE(port) << alpha.Describe();

  // 100 MB/s of random datagrams of 1,200 bytes, in batches, for as long
  // as an echo takes. A sanitized node parses several times slower, and a
  // flood it cannot keep up with would test its speed rather than what the
  // sanitizer checks: 10 MB/s there.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  std::thread flood([&] {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = IPv4("127.0.0.1", *port);
    constexpr size_t kSize = 1200, kBatch = 64;
    std::mt19937_64 random(1);
    std::vector<uint8_t> bytes(kSize * kBatch);
    for (auto& b : bytes) b = static_cast<uint8_t>(random());
    std::vector<mmsghdr> msgs(kBatch);
    std::vector<iovec> iov(kBatch);
    for (size_t i = 0; i < kBatch; i++) {
      iov[i] = {bytes.data() + i * kSize, kSize};
      msgs[i].msg_hdr = {const_cast<sockaddr_in*>(&to), sizeof to, &iov[i], 1, nullptr, 0, 0};
    }
    const auto start = std::chrono::steady_clock::now();
    while (!stop) {
      const auto due = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(sent) / kGarbageBytesPerSecond));
      if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
      const int n = sendmmsg(fd, msgs.data(), kBatch, 0);
      if (n > 0) sent += static_cast<uint64_t>(n) * kSize;
    }
    close(fd);
  });
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  const int fd = Dial(port_, 60s);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EchoStream stream(fd, 16ull << 20);
    auto r = stream.Finish(true);
    EXPECT_TRUE(r.cleanEnd) << r.readError;
    EXPECT_EQ(r.echoed, 16ull << 20);
    EXPECT_EQ(r.echoedSha256, r.sentSha256);
  }
  stop = true;
  flood.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const uint64_t peak = PeakRSSMiB(alpha.pid());
  std::cout << "garbage at " << static_cast<double>(sent) / seconds / 1e6 << " MB/s for " << seconds
            << " s; the node's peak RSS: " << peak << " MiB\n";
  EXPECT_GT(static_cast<double>(sent), kGarbageBytesPerSecond * seconds / 2) << "the flood was too weak to mean anything";
  EXPECT_LT(peak, kBoundedRSSMiB);
  ExpectExchange("after the flood");
}

}  // namespace
}  // namespace faults
