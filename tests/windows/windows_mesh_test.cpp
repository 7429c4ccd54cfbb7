// The Windows programs under Wine beside native ones: brimfolio-net.exe as a
// node of a mesh with a native control server and a native node (it comes up
// on a state directory whose path holds spaces and non-ASCII letters,
// forwards both ways, reports itself as a Windows peer, stops on an interrupt
// and keeps its identity when started again); bad input that gets the same
// answer as from the native program; and brimfolio-control.exe serving a mesh
// of native nodes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/echo_stream.h"
#include "support/mesh.h"
#include "support/tcp.h"
#include "util/json.h"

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
    windowsNode_ = UnderWine(exe, "brimfolio-net-wine");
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

  // A program for the process helper: `exe` run under Wine.
  std::string UnderWine(const std::string& exe, const std::string& name) {
    const std::string script = (dir_ / name).string();
    std::ofstream(script) << "#!/bin/sh\nexec \"" << WINE_RUN << "\" \"" << exe << "\" \"$@\"\n";
    fs::permissions(script, fs::perms::owner_all);
    return script;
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
  // The state directory's name holds a space, an accented letter and a
  // character outside the Basic Multilingual Plane.
  const std::string state = "win state \u00e9\U0001F600";
  Process& win = StartWindowsNode(state, "win", {"--serve", "8080=" + echo.target(), "--connect",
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
  ASSERT_TRUE(fs::exists(dir_ / state / "lanternixd.state"));
  Process& again = StartWindowsNode(state, "win", {"--serve", "8080=" + echo.target()});
  const Event againUp = mesh_->WaitUp(again);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(againUp.at("ips"), winUp.at("ips"));
  EXPECT_EQ(Exchange(toWindows, "again", 60s), std::optional<std::string>(Echoed("again")));
  mesh_->Stop(again, SIGINT, 60s);
  mesh_->Stop(native, SIGTERM);
}


// What a program said, comparable between two runs: without the time stamps
// of its event lines, and with every run of backslashes in their texts (the
// separator with which the Windows program joins the paths it was given,
// doubled where a text quotes a path) read as a slash.
std::string Comparable(const std::string& out) {
  std::string result;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    auto v = util::json::Parse(line);
    if (v && v->is_object()) {
      auto& event = v->as_object();
      event.erase("time");
      for (auto& member : event) {
        if (!member.value().is_string()) continue;
        std::string text(member.value().as_string());
        std::string slashed;
        for (size_t i = 0; i < text.size(); i++) {
          if (text[i] != '\\') {
            slashed += text[i];
          } else if (i == 0 || text[i - 1] != '\\') {
            slashed += '/';
          }
        }
        member.value() = slashed;
      }
      line = util::json::Marshal(*v);
    }
    result += line + "\n";
  }
  return result;
}

// Bad input gets the same answer from brimfolio-net.exe under Wine as from the
// native program: the same exit status, standard output and standard error.
TEST_F(WindowsMesh, BadInputGetsTheSameAnswerAsNatively) {
  const std::string stateFile = (dir_ / "a file").string();
  std::ofstream(stateFile) << "not a directory";
  const std::string corrupt = (dir_ / "corrupt state").string();
  fs::create_directories(corrupt);
  std::ofstream(fs::path(corrupt) / "lanternixd.state") << "{\"_machinekey\": ";
  const std::vector<std::string> node{"--control-url", "http://127.0.0.1:9", "--authkey", "k"};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), node.begin(), node.end());
    return args;
  };
  const std::vector<std::vector<std::string>> cases{
      {},
      {"--bogus"},
      {"--verbose=perhaps"},
      {"--state-dir"},
      with({"--state-dir", stateFile}),
      with({"--state-dir", (dir_ / "s").string(), "--serve", "8080"}),
      with({"--state-dir", (dir_ / "s").string(), "--serve", "99999=127.0.0.1:80"}),
      with({"--state-dir", (dir_ / "s").string(), "--connect", "127.0.0.1:1=peer"}),
      with({"--state-dir", corrupt}),
  };
  testsupport::ProcessOptions options;
  options.env = {"BRIMFOLIO_AUTHKEY", "LX_UP_TIMEOUT=2s"};
  for (const auto& args : cases) {
    const std::string name = ::testing::PrintToString(args);
    const Outcome native = RunToEnd(BRIMFOLIO_NET, args, options, 60s);
    const Outcome windows = RunToEnd(windowsNode_, args, options, 60s);
    ASSERT_TRUE(native.status && windows.status) << name;
    EXPECT_NE(*native.status, 0) << name;
    EXPECT_EQ(*windows.status, *native.status) << name;
    EXPECT_EQ(Comparable(windows.out), Comparable(native.out)) << name;
    EXPECT_EQ(windows.err, native.err) << name;
  }
  // The corrupt file is left as it was.
  std::ifstream in(fs::path(corrupt) / "lanternixd.state");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"_machinekey\": ");
}

// brimfolio-control.exe under Wine serves a mesh of native nodes: it
// registers them, sends their maps and relays their traffic, and stops on an
// interrupt.
TEST_F(WindowsMesh, WindowsControlServerServesNativeNodes) {
  const char* exe = std::getenv("BRIMFOLIO_CONTROL_WINDOWS");
  if (!exe || !*exe) GTEST_SKIP() << "BRIMFOLIO_CONTROL_WINDOWS does not name a Windows build of brimfolio-control";
  mesh_ = std::make_unique<MeshProcesses>(dir_, BRIMFOLIO_NET, UnderWine(exe, "brimfolio-control-wine"));
  Process& control = mesh_->StartControl();
  EchoServer echo;
  const int port = FreePort();
  Process& a = mesh_->StartNode("a", "a", {"--serve", "8080=" + echo.target()});
  mesh_->WaitUp(a);
  Process& b = mesh_->StartNode("b", "b", {"--connect", "127.0.0.1:" + std::to_string(port) + "=a:8080"});
  mesh_->WaitUp(b);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Exchange(port, "through a Windows control server", 60s),
            std::optional<std::string>(Echoed("through a Windows control server")));
  mesh_->Stop(b, SIGTERM);
  mesh_->Stop(a, SIGTERM);
  control.Signal(SIGINT);
  EXPECT_EQ(control.Wait(60s), std::optional<int>(0)) << control.Describe();
}

}  // namespace
