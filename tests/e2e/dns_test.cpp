// DNS at the service address, end to end: a node's built-in resolver,
// reached through a connect rule to 100.100.100.100:53, answers another
// node's mesh name and its reverse name, and forwards other names to the
// upstream the control server names (dnsmasq on loopback).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dns/resolver/testupstream.h"
#include "support/dnsmasq.h"
#include "support/mesh.h"
#include "support/tcp.h"

namespace {

namespace fs = std::filesystem;
namespace dm = dnsmessage;
using namespace std::chrono_literals;
using namespace testsupport;
using resolver::testing::Bytes;
using resolver::testing::MakeQuery;

// One DNS exchange over a new TCP connection to 127.0.0.1:port; empty when
// the connection fails or ends early.
Bytes AskTCP(int port, const Bytes& query) {
  // Dial waits up to twenty seconds for the connect rule's listener; a negative descriptor yields
  // an empty answer.
  int fd = Dial(port, 20s);
  if (fd < 0) return {};
  // DNS over TCP prefixes each message with its length as two big-endian bytes, so a 29-byte query
  // is sent after {0, 29}.
  Bytes framed = {static_cast<uint8_t>(query.size() >> 8), static_cast<uint8_t>(query.size())};
  framed.insert(framed.end(), query.begin(), query.end());
  Bytes answer;
  if (SendAll(fd, framed.data(), framed.size())) {
    uint8_t len[2];
    if (recv(fd, len, 2, MSG_WAITALL) == 2) {
      // The reply's length comes from the same two-byte prefix, so {0x01, 0x2c} means 300 bytes
      // follow.
      answer.resize(static_cast<size_t>(len[0] << 8 | len[1]));
      // With MSG_WAITALL a short count means the peer closed early or an error occurred; clearing
      // the buffer reports that as an empty answer.
      if (recv(fd, answer.data(), answer.size(), MSG_WAITALL) != static_cast<ssize_t>(answer.size())) answer.clear();
    }
  }
  close(fd);
  return answer;
}

// The answer's first record's data as an IPv4 address or a name.
std::string FirstAnswer(const Bytes& msg) {
  auto m = dm::Parse(msg);
  if (!m || m->Answers.empty()) return "";
  const auto& r = m->Answers[0];
  // Only an A record of exactly four data bytes is printed as an address; any other record is read
  // as a name, which fits PTR answers.
  if (r.Type == dm::TypeA && r.DataLength == 4) {
    const uint8_t* d = msg.data() + r.DataOffset;
    return util::netip::Addr::V4({d[0], d[1], d[2], d[3]}).String();
  }
  size_t off = r.DataOffset;
  // The whole message is passed in, so compression pointers inside the name can be followed; a
  // name that cannot be read gives an empty string.
  return dm::ReadName(msg, off).value_or("");
}

TEST(MeshDNS, ServiceAddressAnswersMeshNamesAndForwardsTheRest) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const fs::path dir = fs::path(::testing::TempDir()) / (std::string("brimfolio-e2e-") + info->name() + "-" +
                                                         std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  setenv("LX_NO_LOGS_NO_SUPPORT", "1", 1);
  unsetenv("BRIMFOLIO_AUTHKEY");

  const int upstream_port = FreePort();
  auto dnsmasq = StartDnsmasq((dir / "dnsmasq.err").string(), upstream_port, {"--host-record=upstream.example,10.9.9.9"});
  if (!dnsmasq) GTEST_SKIP() << "needs dnsmasq";
  const fs::path config = dir / "control.json";
  // The control server is told to name dnsmasq's port as the upstream resolver, so the file must
  // exist before StartControl.
  std::ofstream(config) << R"({"dns": {"resolvers": ["127.0.0.1:)" << upstream_port << R"("]}})";

  {
    MeshProcesses mesh(dir, BRIMFOLIO_NET, BRIMFOLIO_CONTROL);
    mesh.StartControl("", {"--config", config.string()});
    Process& alpha = mesh.StartNode("alpha", "alpha", {});
    Event alphaUp = mesh.WaitUp(alpha);
    ASSERT_FALSE(::testing::Test::HasFailure());
    const auto ips = Ips(alphaUp);
    ASSERT_FALSE(ips.empty());
    const int port = FreePort();
    // This rule maps a loopback port on beta's host to the resolver at the service address.
    Process& beta = mesh.StartNode("beta", "beta", {"--connect", "127.0.0.1:" + std::to_string(port) + "=100.100.100.100:53"});
    mesh.WaitUp(beta);
    // The rule's listener must be open before any query is sent to its port.
    ASSERT_TRUE(beta.WaitEvent("forwarding", 5s));
    // Alpha's name answers only once beta's map lists alpha online.
    ASSERT_TRUE(beta.WaitFor(
        [](const Event& e) { return Str(e, "event") == "peers" && IsOnline(PeerByDNS(e, "alpha.brimfolio.internal")); },
        30s));

    Bytes a = AskTCP(port, MakeQuery("alpha.brimfolio.internal.", dm::TypeA, 1));
    ASSERT_FALSE(a.empty()) << beta.Describe();
    EXPECT_EQ(dm::RCodeOf(a), dm::RCodeSuccess);
    EXPECT_EQ(FirstAnswer(a), ips[0]);

    auto v4 = util::netip::Addr::Parse(ips[0])->As4();
    const std::string reverse = std::to_string(v4[3]) + "." + std::to_string(v4[2]) + "." + std::to_string(v4[1]) +
                                "." + std::to_string(v4[0]) + ".in-addr.arpa.";
    EXPECT_EQ(FirstAnswer(AskTCP(port, MakeQuery(reverse, dm::TypePTR, 2))), "alpha.brimfolio.internal.");

    Bytes missing = AskTCP(port, MakeQuery("nosuch.brimfolio.internal.", dm::TypeA, 3));
    // An unknown name under the mesh domain gets NXDOMAIN from beta's resolver instead of being
    // forwarded to dnsmasq.
    EXPECT_EQ(dm::RCodeOf(missing), dm::RCodeNameError);

    EXPECT_EQ(FirstAnswer(AskTCP(port, MakeQuery("upstream.example.", dm::TypeA, 4))), "10.9.9.9");
    EXPECT_TRUE(dnsmasq->WaitStderr("query[A] upstream.example", 5s));
    // dnsmasq's log must contain no mesh name, which shows mesh queries were answered locally and
    // never forwarded.
    EXPECT_EQ(dnsmasq->Stderr().find("brimfolio.internal"), std::string::npos) << "a mesh name leaked upstream";
  }
  dnsmasq->Terminate(5s);
  // The directory is kept after a failure so its logs can be inspected.
  if (!::testing::Test::HasFailure()) fs::remove_all(dir);
}

}  // namespace
