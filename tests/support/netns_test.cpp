// The namespaces tests build their networks from: joined to each other and
// to nothing else, counted by nftables, and gone by name afterwards.
#include "support/netns.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/process.h"
#include "support/tcp.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

bool Listed(const std::string& name) { return std::filesystem::exists("/var/run/netns/" + name); }

TEST(Netns, ALanJoinsOnlyItsMembersCountsAndIsRemovedByName) {
  if (auto why = NetnsUnavailable(); !why.empty()) GTEST_SKIP() << why;
  if (FindTool("nft").empty()) GTEST_SKIP() << "needs nft (nftables)";

  // A name left by a test process that is gone: the next network removes it.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string stale = "brt" + std::to_string(gone) + "-stale";
  ASSERT_TRUE(Shell("ip netns add " + stale));

  std::string names[3];
  {
    Network net;
    EXPECT_FALSE(Listed(stale));
    Netns& lan = net.AddLan("lan");
    Netns& a = net.Add("a");
    Netns& b = net.Add("b");
    ASSERT_TRUE(net.Attach(a, lan, "198.18.0.2/24"));
    ASSERT_TRUE(net.Attach(b, lan, "198.18.0.3/24"));
    names[0] = lan.name(), names[1] = a.name(), names[2] = b.name();
    for (const auto& n : names) EXPECT_TRUE(Listed(n)) << n;

    // Only loopback and the LAN: no route leads anywhere else.
    EXPECT_EQ(a.Exec("ip -o route show | cut -d' ' -f1"), std::optional<std::string>("198.18.0.0/24"));
    EXPECT_EQ(a.Exec("ip -o link show | cut -d: -f2 | cut -d@ -f1 | tr -d ' ' | sort | tr '\\n' ,"),
              std::optional<std::string>("eth0,lo,"));

    ASSERT_EQ(b.Nft(R"(table inet t {
      counter to_a {}
      chain out { type filter hook output priority 0; policy accept; ip daddr 198.18.0.2 tcp dport 7000 counter name to_a; }
    })"), "");
    std::unique_ptr<EchoServer> echo;
    ASSERT_TRUE(a.Run([&] { echo = std::make_unique<EchoServer>("198.18.0.2", 7000); }));
    int fd = -1;
    ASSERT_TRUE(b.Run([&] { fd = Dial("198.18.0.2", 7000, 10s); }));
    ASSERT_GE(fd, 0);
    const std::string message(100'000, 'x');
    ASSERT_TRUE(SendAll(fd, message.data(), message.size()));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(ReadToEnd(fd), Echoed(message));
    close(fd);
    auto counted = b.ReadCounter("t", "to_a");
    ASSERT_TRUE(counted);
    EXPECT_GT(counted->packets, 2u);
    EXPECT_GT(counted->bytes, message.size());
    EXPECT_FALSE(b.ReadCounter("t", "no_such_counter"));

  }
  for (const auto& n : names) EXPECT_FALSE(Listed(n)) << n;
}

}  // namespace
}  // namespace testsupport
