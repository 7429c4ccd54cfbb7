// Forwarding to dnsmasq on loopback: names resolve over UDP and TCP, and an
// answer too big for a plain UDP reply reaches a TCP client whole.
#include <gtest/gtest.h>

#include <filesystem>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dns/manager.h"
#include "net/dns/resolver/testupstream.h"
#include "net/lxdial/dialer.h"
#include "support/dnsmasq.h"
#include "support/tcp.h"
#include "testing/co_assert.h"
#include "testing/loop.h"

namespace {

namespace asio = boost::asio;
namespace dm = dnsmessage;
using resolver::testing::Bytes;
using resolver::testing::MakeQuery;

constexpr int kBigRecords = 60;  // about 1 KiB of A records

class DnsmasqUpstream : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the log name keeps concurrent runs of this test from sharing one dnsmasq
    // log file.
    err_path_ = (std::filesystem::path(::testing::TempDir()) / ("dnsmasq-" + std::to_string(getpid()) + ".log")).string();
    port_ = testsupport::FreePort();
    std::vector<std::string> records = {"--host-record=small.example,10.0.0.1",
                                        "--txt-record=small.example,\"hello from dnsmasq\""};
    // With 60 records, each A answer takes about 16 bytes with a compressed name, so about 960
    // bytes in all, well over the 512 a UDP reply without EDNS may carry.
    for (int i = 1; i <= kBigRecords; i++) records.push_back("--host-record=big.example,10.0.1." + std::to_string(i));
    dnsmasq_ = testsupport::StartDnsmasq(err_path_, port_, records);
    // A skip in SetUp still runs TearDown, which is why TearDown checks each member before using
    // it.
    if (!dnsmasq_) GTEST_SKIP() << "needs dnsmasq";

    dialer_ = lxdial::Dialer::Create(io_.get_executor(), {});
    dns::ManagerOptions o;
    o.OS = dns::NewNoopConfigurator({});
    o.Logf = util::Logf([this](std::string_view l) { log_.emplace_back(l); });
    o.Dial = resolver::HostDial(dialer_);
    m_ = dns::Manager::NewManager(io_.get_executor(), std::move(o));
    dns::Config cfg;
    dnstype::Resolver r;
    r.Addr = "127.0.0.1:" + std::to_string(port_);
    cfg.DefaultResolvers = {r};
    // This route has no resolvers, so names under mesh.test. get an answer on this node; the first
    // test expects NXDOMAIN for them and no sign of them in dnsmasq's log.
    cfg.Routes["mesh.test."] = {};
    // Set reports an error value, so a false result means the configuration was accepted.
    ASSERT_FALSE(m_->Set(cfg));
  }
  void TearDown() override {
    if (m_) m_->Close();
    if (dialer_) dialer_->Close().IgnoreError();
    // This runs after both Close calls so their pending handlers can finish, bounded at five
    // seconds; dnsmasq stops only after that.
    brimtest::RunUntilIdle(io_, std::chrono::seconds(5));
    if (dnsmasq_) dnsmasq_->Terminate(std::chrono::seconds(5));
    std::filesystem::remove(err_path_);
  }
  Bytes Ask(const Bytes& q, const std::string& family) {
    Bytes out;
    // This runs the coroutine on io_ until it completes; if the query fails, the assertion ends it
    // and the caller receives an empty reply.
    brimtest::RunLoop(io_, [&]() -> asio::awaitable<void> {
      auto got = co_await m_->Query(q, family, {});
      CO_ASSERT_TRUE(got) << got.error().Message();
      out = std::move(*got);
    });
    return out;
  }

  std::string err_path_;
  int port_ = 0;
  std::unique_ptr<testsupport::Process> dnsmasq_;
  // Members are destroyed in reverse order, so dialer_ and m_, declared later, go before the
  // io_context whose executor they were given.
  asio::io_context io_;
  std::shared_ptr<lxdial::Dialer> dialer_;
  std::shared_ptr<dns::Manager> m_;
  std::vector<std::string> log_;
};

TEST_F(DnsmasqUpstream, NamesResolveOverUDPAndTCP) {
  for (const char* family : {"udp", "tcp"}) {
    for (uint16_t type : {dm::TypeA, dm::TypeTXT}) {
      // The ID is derived from the type, so for A (type 1) it is 0x2001; the check below confirms
      // the reply belongs to this query.
      Bytes answer = Ask(MakeQuery("small.example.", type, 0x2000 + type), family);
      auto m = dm::Parse(answer);
      ASSERT_TRUE(m) << family;
      EXPECT_EQ(m->header.ID, 0x2000 + type);
      EXPECT_EQ(m->header.RCode, dm::RCodeSuccess) << family;
      ASSERT_EQ(m->Answers.size(), 1u) << family << " type " << type;
      EXPECT_EQ(m->Answers[0].Type, type);
      if (type == dm::TypeA) {
        // DataOffset indexes the raw reply bytes, so the four bytes there are the A record's
        // address.
        const auto data = answer.begin() + static_cast<ptrdiff_t>(m->Answers[0].DataOffset);
        EXPECT_EQ(Bytes(data, data + 4), (Bytes{10, 0, 0, 1}));
      }
    }
  }
  // dnsmasq refuses a name it cannot forward: the client gets that refusal;
  // a name under the mesh's domain never leaves the node.
  EXPECT_EQ(dm::RCodeOf(Ask(MakeQuery("nosuch.example.", dm::TypeA), "udp")), dm::RCodeRefused);
  EXPECT_EQ(dm::RCodeOf(Ask(MakeQuery("nosuch.mesh.test.", dm::TypeA), "udp")), dm::RCodeNameError);
  // This confirms that dnsmasq itself received the forwarded query, rather than the refusal being
  // produced locally.
  EXPECT_TRUE(dnsmasq_->WaitStderr("query[A] nosuch.example", std::chrono::seconds(5)));
  EXPECT_EQ(dnsmasq_->Stderr().find("mesh.test"), std::string::npos) << "a mesh name leaked upstream";
}

TEST_F(DnsmasqUpstream, TruncatedUDPAnswerIsRetriedOverTCPForATCPClient) {
  // Without EDNS dnsmasq cuts the UDP reply to 512 bytes and sets TC.
  Bytes tcp = Ask(MakeQuery("big.example.", dm::TypeA, 7), "tcp");
  auto m = dm::Parse(tcp);
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->header.Truncated);
  EXPECT_EQ(m->Answers.size(), static_cast<size_t>(kBigRecords));
  bool retried = false;
  // The retry shows up only in the manager's log lines, which the Logf hook in SetUp collected
  // into log_.
  for (const auto& l : log_) retried = retried || l.find("successfully retried via TCP") != std::string::npos;
  EXPECT_TRUE(retried);

  // A UDP client is given the truncated reply, and retries over TCP itself.
  Bytes udp = Ask(MakeQuery("big.example.", dm::TypeA, 8), "udp");
  // Over UDP, the manager hands back dnsmasq's truncated reply as it is, TC bit and all, instead
  // of retrying it.
  EXPECT_TRUE(dm::IsTruncated(udp));
  EXPECT_LE(udp.size(), 512u);
}

}  // namespace
