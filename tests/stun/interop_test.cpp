// STUN against coturn on loopback: turnutils_stunclient learns its address
// from brimfolio-control's STUN server, and our request gets a correct answer
// from turnserver running as a plain STUN server.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "net/stun/stun.h"
#include "support/process.h"
#include "util/json.h"

namespace {

using namespace std::chrono_literals;
using util::netip::AddrPort;

// Builds a directory under gtest's TempDir named after `name` and the process ID, and empties it
// first so that nothing from an earlier run with the same ID remains.
std::string FreshDir(const char* name) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / (std::string(name) + "-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// A UDP socket on 127.0.0.1 whose reads give up after 200 ms.
class UDPSocket {
 public:
  // Port 0 lets the kernel choose a free port. The 200 ms receive timeout makes recv in Ask fail,
  // so the loop sends the request again.
  UDPSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(0);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 200'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UDPSocket() { close(fd_); }
  // Reads back the port the kernel chose, in host byte order.
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Sends a binding request to 127.0.0.1:port until an answer comes
  // (for up to `limit`, while the server starts) and parses it.
  std::optional<util::Result<stun::BindingResponse>> Ask(uint16_t port, const stun::TxID& tx,
                                                         std::chrono::milliseconds limit) {
    const auto req = stun::Request(tx);
    const sockaddr_in to = Loopback(port);
    // Each pass sends the same request again, so one lost while the server was still starting is
    // retried. When every wait runs its full 200 ms, a 10 s limit allows about 50 sends.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      sendto(fd_, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      std::vector<uint8_t> buf(2048);
      const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      // The first datagram that arrives is returned even when it does not parse: the outer
      // optional tells whether an answer came, the inner Result whether it parsed.
      if (n < 0) continue;
      buf.resize(static_cast<size_t>(n));
      return stun::ParseResponse(buf);
    }
    return std::nullopt;
  }

 private:
  static sockaddr_in Loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  int fd_ = -1;
};

TEST(STUNInterop, OurServerAnswersTurnutilsStunclient) {
  const std::string client = testsupport::FindTool("turnutils_stunclient");
  if (client.empty()) GTEST_SKIP() << "turnutils_stunclient (Debian's coturn) is not installed";
  const std::string dir = FreshDir("stun-server");
  testsupport::Process control("brimfolio-control", BRIMFOLIO_CONTROL, {"--state-dir", dir + "/state"},
                               dir + "/control.err");
  // The predicate accepts any event, so this waits only for the first one; that first output line
  // must be a JSON object naming the STUN listen address.
  ASSERT_TRUE(control.WaitFor([](const testsupport::Event&) { return true; }, 10s)) << control.Describe();
  auto ready = util::json::Parse(control.output().Lines().front());
  ASSERT_TRUE(ready && ready->is_object());
  const auto stun_addr = AddrPort::Parse(std::string(ready->as_object().at("stun_listen").as_string()));
  ASSERT_TRUE(stun_addr) << control.Describe();

  // The client gets the server's port through -p and must print the reflexive address it learned.
  auto out = testsupport::RunToEnd(client, {"-p", std::to_string(stun_addr->port()), "127.0.0.1"}, {}, 10s);
  EXPECT_EQ(out.status, 0) << out.out << out.err;
  EXPECT_NE(out.out.find("UDP reflexive addr: 127.0.0.1:"), std::string::npos) << out.out << out.err;
  // Terminating first lets the server write its final count to standard error before the check.
  // "answered 1 binding requests" does not match a count of 10, so exactly one request must have
  // been answered.
  EXPECT_EQ(control.Terminate(10s), 0);
  EXPECT_NE(control.Stderr().find("stun: answered 1 binding requests"), std::string::npos) << control.Stderr();
}

TEST(STUNInterop, TurnserverAnswersOurRequest) {
  const std::string turnserver = testsupport::FindTool("turnserver");
  if (turnserver.empty()) GTEST_SKIP() << "turnserver (Debian's coturn) is not installed";
  const std::string dir = FreshDir("stun-turnserver");
  uint16_t port;
  {
    // The probe closes at the end of this block, so turnserver can bind the same port; something
    // else could take it in between.
    UDPSocket probe;  // a port free a moment ago
    port = probe.Port();
  }
  // STUN only: no relaying, no credentials, no TLS, no configuration file.
  testsupport::Process server(
      "turnserver", turnserver,
      {"--stun-only", "--no-auth", "-n", "--listening-ip", "127.0.0.1", "--listening-port", std::to_string(port),
       "--no-tls", "--no-dtls", "--no-cli", "--log-file", dir + "/turn.log", "--simple-log", "--db", dir + "/turndb",
       "--pidfile", dir + "/turn.pid"},
      dir + "/turn.err");

  UDPSocket client;
  const stun::TxID tx = stun::NewTxID();
  // The 10 s limit covers turnserver's start, because Ask keeps resending until a datagram comes
  // back.
  auto answer = client.Ask(port, tx, 10s);
  ASSERT_TRUE(answer) << "no answer from turnserver\n" << server.Describe();
  ASSERT_TRUE(*answer) << answer->error().Message();
  EXPECT_EQ((*answer)->tx, tx);
  EXPECT_EQ((*answer)->mapped, AddrPort(util::netip::Addr::Parse("127.0.0.1").value(), client.Port()));
  server.Terminate(10s);
}

}  // namespace
