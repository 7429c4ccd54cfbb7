// Runs the built brimfolio-control binary: usage errors, the ready line, an
// orderly stop on SIGTERM, a machine key that survives a restart, and a
// server that keeps serving through floods of idle connections.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;

// brimfolio-control as a child of the test, its standard error in a file of
// its own.
struct Process : testsupport::Process {
  explicit Process(const std::vector<std::string>& args, rlim_t max_files = 0)
      : testsupport::Process("brimfolio-control", BRIMFOLIO_CONTROL, args, FreshErrPath(),
                             {.maxFiles = max_files}) {}

  // The first line of standard output, waiting at most 10 seconds.
  std::string ReadLine() {
    WaitFor([](const testsupport::Event&) { return true; }, 10s);
    auto lines = output().Lines();
    return lines.empty() ? "" : lines.front();
  }
  // Standard error once `text` appears in it (or 10 seconds have passed).
  std::string AwaitStderr(const std::string& text) {
    WaitStderr(text, 10s);
    return Stderr();
  }

 private:
  static std::string FreshErrPath() {
    static int made = 0;
    std::string path = ::testing::TempDir() + "/control-stderr-" + std::to_string(getpid()) + "-" +
                       std::to_string(++made);
    std::filesystem::remove(path);
    return path;
  }
};

std::string TempDir(const char* name) {
  std::string dir = ::testing::TempDir() + "/" + name;
  std::filesystem::remove_all(dir);
  return dir;
}

// A TCP connection to "127.0.0.1:port"; -1 when it cannot connect.
int Connect(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(hostport.substr(colon + 1))));
  inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &sa.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  close(fd);
  return -1;
}

// Sends `request` to "127.0.0.1:port" and returns the first bytes of the answer.
std::string Exchange(const std::string& hostport, const std::string& request) {
  int fd = Connect(hostport);
  std::string out;
  if (fd >= 0 && write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[256];
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) == 1) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
  }
  if (fd >= 0) close(fd);
  return out;
}

// The listen address of a server's ready line.
std::string ListenAddr(Process& p) {
  auto ready = util::json::Parse(p.ReadLine());
  if (!ready || !ready->is_object() || !ready->as_object().contains("listen")) return "";
  return std::string(ready->as_object().at("listen").as_string());
}

const std::string kKeyRequest = "GET /key HTTP/1.1\r\nHost: control\r\n\r\n";

// Help goes to standard output and names every flag the parser knows.
TEST(Binary, HelpListsEveryFlag) {
  Process p({"--help"});
  const std::string out = p.Stdout();
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_EQ(p.Stderr(), "");
  const std::string first_lines = out.substr(0, out.find("\n  -"));
  for (const char* flag :
       {"--state-dir", "--listen", "--stun-listen", "--authkey", "--config", "--tls-cert", "--tls-key", "--max-connections",
        "--max-connections-per-address", "--version", "--help"}) {
    EXPECT_NE(first_lines.find(flag), std::string::npos) << flag << "\n" << out;
    EXPECT_NE(out.find(std::string("\n  ") + flag + " "), std::string::npos) << flag << "\n" << out;
  }
}

TEST(Binary, VersionOnStandardOutput) {
  Process p({"--version"});
  const std::string out = p.Stdout();
  EXPECT_EQ(p.Wait(10s), 0);
  EXPECT_EQ(out.rfind("brimfolio-control 0.1.0 (commit ", 0), 0u) << out;
  EXPECT_EQ(out.back(), '\n');
}

// The status page answers connections from this host only.
TEST(Binary, StatusPageOnlyForLoopback) {
  const std::string dir = TempDir("control-status");
  Process p({"--state-dir", dir, "--listen", "0.0.0.0:0"});
  auto ready = util::json::Parse(p.ReadLine());
  ASSERT_TRUE(ready && ready->is_object());
  const std::string listen(ready->as_object().at("listen").as_string());
  const std::string port = listen.substr(listen.rfind(':') + 1);
  const std::string get = "GET /status HTTP/1.1\r\nHost: c\r\n\r\n";
  EXPECT_EQ(Exchange("127.0.0.1:" + port, get).rfind("HTTP/1.1 200", 0), 0u);

  std::string outside;  // an address of this host that is not loopback
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a && outside.empty(); a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK)) continue;
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      outside = text;
    }
    freeifaddrs(list);
  }
  if (outside.empty()) GTEST_SKIP() << "no IPv4 address besides loopback";
  EXPECT_EQ(Exchange(outside + ":" + port, get).rfind("HTTP/1.1 403", 0), 0u);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST(Binary, BadCommandLinesAndConfigurationsExit2) {
  const std::string dir = TempDir("control-usage");
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/bad.json") << R"({"authkeys": [{"key": "sekrit", "expires": "soon"}]})";
  struct Case {
    std::vector<std::string> args;
    std::string stderr_prefix;
  } cases[] = {
      {{}, "brimfolio-control: -state-dir is required\nUsage: brimfolio-control"},
      {{"--state-dir", dir, "--bogus"}, "brimfolio-control: unknown flag \"-bogus\"\n"},
      {{"--state-dir"}, "brimfolio-control: flag -state-dir needs a value\n"},
      {{"--state-dir", dir, "--listen", "no-port"}, "brimfolio-control: invalid -listen address"},
      {{"--state-dir", dir, "--config", dir + "/bad.json"},
       "brimfolio-control: config file \"" + dir + "/bad.json\": authkeys[0]: \"expires\" is not an RFC 3339 time"},
  };
  for (const auto& c : cases) {
    Process p(c.args);
    std::string out = p.Stdout();
    EXPECT_EQ(p.Wait(10s), 2) << ::testing::PrintToString(c.args);
    const std::string err = p.Stderr();
    EXPECT_EQ(err.rfind(c.stderr_prefix, 0), 0u) << err;
    EXPECT_EQ(err.find("sekrit"), std::string::npos) << err;
    EXPECT_EQ(out, "");
  }
}

TEST(Binary, ReadyLineThenCleanStopOnSigtermWithAPersistentKey) {
  // Its parents are missing too: they are made like the directory itself.
  const std::string dir = TempDir("control-run") + "/nested/state";
  std::string first_key, first_listen;
  for (int run = 0; run < 2; ++run) {
    Process p({"--state-dir", dir, "--authkey", "k1"});
    std::string line = p.ReadLine();
    auto ready = util::json::Parse(line);
    ASSERT_TRUE(ready && ready->is_object()) << line;
    const auto& o = ready->as_object();
    EXPECT_EQ(o.at("event").as_string(), "ready");
    const std::string url(o.at("control_url").as_string());
    EXPECT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
    EXPECT_GT(url.size(), std::string("http://127.0.0.1:").size());
    EXPECT_EQ(o.at("version").as_string(), "0.1.0");
    EXPECT_FALSE(o.at("commit").as_string().empty());
    const std::string key(o.at("machine_key").as_string());
    EXPECT_EQ(key.rfind("mkey:", 0), 0u);
    const std::string listen(o.at("listen").as_string());
    if (run == 0) first_key = key, first_listen = listen;
    EXPECT_EQ(key, first_key) << "the machine key must survive a restart";
    EXPECT_EQ(listen, first_listen) << "without --listen, the address of the last run";
    EXPECT_EQ(line.find("k1"), std::string::npos);
    if (run == 0) {
      // The built-in relay answers its upgrade on the same listener.
      std::string answer = Exchange(o.at("listen").as_string().c_str(),
                                    "GET /zeze HTTP/1.1\r\nHost: relay\r\nUpgrade: ZEZE\r\nConnection: Upgrade\r\n\r\n");
      EXPECT_EQ(answer.rfind("HTTP/1.1 101", 0), 0u) << answer;
    }

    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
    EXPECT_EQ(p.Stderr().find("k1\""), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/machine.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Binary, KeepsServingWhenDescriptorsRunOut) {
  const std::string dir = TempDir("control-descriptors");
  // No caps: the flood must reach the descriptor limit itself.
  Process p({"--state-dir", dir, "--max-connections", "0", "--max-connections-per-address", "0"}, 64);
  const std::string addr = ListenAddr(p);
  ASSERT_FALSE(addr.empty());
  std::vector<int> idle;
  for (int i = 0; i < 100; i++) idle.push_back(Connect(addr));
  const std::string log = p.AwaitStderr("too many open files");
  EXPECT_NE(log.find("too many open files; retrying in"), std::string::npos) << log;
  EXPECT_TRUE(p.Running()) << log;
  for (int fd : idle) close(fd);
  // Once the idle connections are gone, new clients are served again.
  std::string answer;
  for (int i = 0; i < 50 && answer.rfind("HTTP/1.1 200", 0) != 0; i++) {
    answer = Exchange(addr, kKeyRequest);
    if (answer.empty()) usleep(100'000);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_TRUE(p.Running());
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST(Binary, ConnectionsPerAddressAreCapped) {
  const std::string dir = TempDir("control-caps");
  Process p({"--state-dir", dir, "--max-connections-per-address", "3"});
  const std::string addr = ListenAddr(p);
  ASSERT_FALSE(addr.empty());
  std::vector<int> idle;
  for (int i = 0; i < 3; i++) idle.push_back(Connect(addr));
  // Connections are accepted in order, so the fourth finds the three
  // holding their places and is closed without an answer.
  EXPECT_EQ(Exchange(addr, kKeyRequest), "");
  const std::string log = p.AwaitStderr("too many connections from this address");
  EXPECT_NE(log.find("refusing a connection from 127.0.0.1: too many connections from this address"),
            std::string::npos)
      << log;
  close(idle.back());
  idle.pop_back();
  std::string answer;
  for (int i = 0; i < 50 && answer.empty(); i++) {
    answer = Exchange(addr, kKeyRequest);
    if (answer.empty()) usleep(50'000);
  }
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  for (int fd : idle) close(fd);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

TEST(Binary, AtTheCapTheLongestIdleConnectionMakesRoom) {
  const std::string dir = TempDir("control-evict");
  Process p({"--state-dir", dir, "--max-connections", "3"});
  const std::string addr = ListenAddr(p);
  ASSERT_FALSE(addr.empty());
  std::vector<int> idle;
  for (int i = 0; i < 3; i++) idle.push_back(Connect(addr));
  EXPECT_EQ(Exchange(addr, kKeyRequest).rfind("HTTP/1.1 200", 0), 0u);
  const std::string log = p.AwaitStderr("at the connection cap");
  EXPECT_NE(log.find("at the connection cap: closing the connection that waited longest for a request"),
            std::string::npos)
      << log;
  // The first idle connection was closed; the others are still held.
  pollfd first{idle[0], POLLIN, 0};
  ASSERT_EQ(poll(&first, 1, 5000), 1);
  char c;
  EXPECT_EQ(recv(idle[0], &c, 1, 0), 0);
  pollfd second{idle[1], POLLIN, 0};
  EXPECT_EQ(poll(&second, 1, 0), 0);
  for (int fd : idle) close(fd);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

// A client that sends its headers a byte at a time is cut off when its
// time for the request is up, and others are served meanwhile.
TEST(Binary, SlowHeadersAreCutOffAtTheReadTimeout) {
  const std::string dir = TempDir("control-slow");
  const std::string config = dir + "-config.json";
  std::ofstream(config) << R"({"request_read_timeout_seconds": 1})";
  Process p({"--state-dir", dir, "--config", config});
  const std::string addr = ListenAddr(p);
  ASSERT_FALSE(addr.empty());
  const int slow = Connect(addr);
  const std::string request = "GET /key?v=148 HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  bool cut = false;
  for (size_t i = 0; i < request.size() && !cut; i++) {
    if (send(slow, &request[i], 1, MSG_NOSIGNAL) != 1) break;
    EXPECT_EQ(Exchange(addr, kKeyRequest).rfind("HTTP/1.1 200", 0), 0u) << "byte " << i;
    pollfd fd{slow, POLLIN, 0};
    cut = poll(&fd, 1, 300) == 1;
  }
  EXPECT_TRUE(cut) << "the slow client was never cut off";
  const auto after = std::chrono::steady_clock::now() - start;
  EXPECT_GE(after, 900ms);
  EXPECT_LT(after, 5s);
  char c;
  EXPECT_EQ(recv(slow, &c, 1, 0), 0) << "cut off without an answer";
  close(slow);
  std::filesystem::remove(config);
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait(10s), 0);
}

// One server per state directory: a second one fails at once with status 1
// and the first serves on.
TEST(Binary, SecondServerOnALockedStateDirectoryExits1) {
  const std::string dir = TempDir("control-locked");
  Process first({"--state-dir", dir});
  auto ready = util::json::Parse(first.ReadLine());
  ASSERT_TRUE(ready && ready->is_object());
  const std::string listen(ready->as_object().at("listen").as_string());

  Process second({"--state-dir", dir, "--listen", "127.0.0.1:0"});
  EXPECT_EQ(second.Wait(10s), 1);
  EXPECT_EQ(second.Stderr(), "brimfolio-control: state directory \"" + dir + "\" is in use by another process\n");
  EXPECT_EQ(second.Stdout(), "");

  EXPECT_EQ(Exchange(listen, "GET /key HTTP/1.1\r\nHost: c\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
  first.Signal(SIGTERM);
  EXPECT_EQ(first.Wait(10s), 0);
}

}  // namespace
