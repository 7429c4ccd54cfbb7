// brimfolio-net.exe under Wine as a node of a mesh with a native control
// server and a native node: it comes up, forwards both ways, reports itself
// as a Windows peer, stops on an interrupt and keeps its identity when
// started again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "support/echo_stream.h"
#include "support/mesh.h"
#include "support/tcp.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testsupport;

class WindowsMesh : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* exe = std::getenv("BRIMFOLIO_NET_WINDOWS");
    if (!exe || !*exe) GTEST_SKIP() << "BRIMFOLIO_NET_WINDOWS does not name a Windows build of brimfolio-net";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::path(::testing::TempDir()) / ("brimfolio-windows-" + std::string(info->name()) + "-" +
                                             std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A program for the process helper: the Windows node under Wine.
    windowsNode_ = (dir_ / "brimfolio-net-wine").string();
    std::ofstream(windowsNode_) << "#!/bin/sh\nexec \"" << WINE_RUN << "\" \"" << exe << "\" \"$@\"\n";
    fs::permissions(windowsNode_, fs::perms::owner_all);
    setenv("LX_NO_LOGS_NO_SUPPORT", "1", 1);
    unsetenv("BRIMFOLIO_AUTHKEY");
    mesh_ = std::make_unique<MeshProcesses>(dir_, BRIMFOLIO_NET, BRIMFOLIO_CONTROL);
  }
  void TearDown() override {
    if (!mesh_) return;
    mesh_->ExpectOnlyEventLines();
    mesh_.reset();
    if (!HasFailure()) fs::remove_all(dir_);
  }

  // Starts a node of the Windows build.
  Process& StartWindowsNode(const std::string& state, const std::string& hostname,
                            const std::vector<std::string>& rules) {
    mesh_->netBinary = windowsNode_;
    Process& node = mesh_->StartNode(state, hostname, rules);
    mesh_->netBinary = BRIMFOLIO_NET;
    return node;
  }

  // A 64 MiB echo through the forward at 127.0.0.1:port, checked whole.
  static void Echo64MiB(int port) {
    constexpr uint64_t kBytes = 64ull << 20;
    const int fd = Dial(port, 60s);
    ASSERT_GE(fd, 0);
    EchoStream stream(fd, kBytes);
    const auto r = stream.Finish(/*untilLimit=*/true);
    EXPECT_TRUE(r.cleanEnd) << r.readError;
    EXPECT_EQ(r.echoed, kBytes);
    EXPECT_EQ(r.echoedSha256, r.sentSha256) << "the echo came back altered";
    EXPECT_TRUE(r.trailerOk);
  }

  fs::path dir_;
  std::string windowsNode_;
  std::unique_ptr<MeshProcesses> mesh_;
};

TEST_F(WindowsMesh, ForwardsBothWaysStopsOnInterruptAndKeepsItsIdentity) {
  mesh_->StartControl();
  EchoServer echo;
  const int toNative = FreePort(), toWindows = FreePort();
  Process& win = StartWindowsNode("win", "win", {"--serve", "8080=" + echo.target(), "--connect",
                                                  "127.0.0.1:" + std::to_string(toNative) + "=native:8080"});
  const Event winUp = mesh_->WaitUp(win);
  Process& native = mesh_->StartNode("native", "native", {"--serve", "8080=" + echo.target(), "--connect",
                                                          "127.0.0.1:" + std::to_string(toWindows) + "=win:8080"});
  mesh_->WaitUp(native);
  ASSERT_FALSE(HasFailure());

  // The native node sees a Windows peer.
  EXPECT_TRUE(native.WaitFor(
      [](const Event& e) {
        if (Str(e, "event") != "peers" || !e.at("peers").is_array()) return false;
        for (const auto& p : e.at("peers").as_array()) {
          if (p.as_object().at("name") == "win" && p.as_object().at("os") == "windows") return true;
        }
        return false;
      },
      60s));

  Echo64MiB(toWindows);  // native → Windows node → echo
  Echo64MiB(toNative);   // Windows node → native → echo

  // Ctrl+C: Wine hands SIGINT to the program as the console event. (A SIGTERM
  // has no Windows counterpart; Wine ends the process at once.) On a busy
  // machine the event has been seen to take half a minute to arrive.
  mesh_->Stop(win, SIGINT, 60s);

  // Started again on the same state, it is the same node.
  Process& again = StartWindowsNode("win", "win", {"--serve", "8080=" + echo.target()});
  const Event againUp = mesh_->WaitUp(again);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(againUp.at("ips"), winUp.at("ips"));
  EXPECT_EQ(Exchange(toWindows, "again", 60s), std::optional<std::string>(Echoed("again")));
  mesh_->Stop(again, SIGINT, 60s);
  mesh_->Stop(native, SIGTERM);
}

}  // namespace
