/*
 * Runs the tlsdial client against the package's TLS server over an in-memory pipe on a private
 * io_context. The tests cover pinning, the order of the three root sets, once-per-name logging,
 * the built-in root, the health warnings, and TLSConn's merging of buffered records into one read.
 * Because failed names are remembered for the whole process, each test that expects a log line
 * uses server names no earlier test has logged.
 */
#include "net/tlsdial/tlsdial.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "net/memnet/memnet.h"
#include "net/tlsdial/server.h"
#include "net/tlsdial/roots.h"
#include "net/tlsdial/roots_testing.h"
#include "net/tlsdial/testcert.h"
#include "util/eventbus/eventbus.h"

namespace tlsdial {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs a TLS handshake between a server with `cert` and a client with
// `config` over an in-memory pipe; the client's error, nil on success.
util::Error Handshake(const TestCert& cert, Config config) {
  // Each call builds its own loop, so handshakes share no state except the process-wide record of
  // logged failures.
  asio::io_context io;
  auto ctx = util::Context::Background(io.get_executor()).WithTimeout(5s);
  auto [a, b] = memnet::Pipe(io.get_executor());
  auto server = ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
  EXPECT_TRUE(server);
  // Starting with an error means a client that never finishes within the time limit still counts
  // as a failure.
  util::Error result = util::Error::New("not run");
  asio::co_spawn(io, [&, b = std::move(b)]() mutable -> asio::awaitable<void> {
    auto s = co_await Accept(ctx, std::move(b), *server);
    if (s) {
      // The server waits on a one-byte read so that it keeps the connection open while the client
      // runs its certificate checks.
      char buf[1];
      co_await (*s)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    }
  }, asio::detached);
  asio::co_spawn(io, [&, a = std::move(a)]() mutable -> asio::awaitable<void> {
    auto c = co_await Client(ctx, std::move(a), config);
    result = c ? util::Error() : c.error();
    if (c) (*c)->Close().IgnoreError();
    // Stopping the loop here, rather than letting it run dry, is what ends run_for early on
    // success.
    io.stop();  // the server side is left waiting; the loop goes with the test
  }, asio::detached);
  io.run_for(5s);
  return result;
}

TEST(PinnedCert, AcceptsExactlyThePinnedValidCertForTheName) {
  const TestCert good = MakeTestCert(-60, 3600);
  Config config;
  config.ServerName = "127.0.0.1";
  config.PinnedCertSHA256 = good.sha256_hex;
  EXPECT_FALSE(Handshake(good, config));

  struct Case {
    std::string name;
    TestCert cert;
    std::string server_name, pin, want_prefix;
  } cases[] = {
      {"other hash", good, "127.0.0.1", std::string(64, '0'), "cert hash does not match expected cert hash"},
      {"other name", good, "relay.example", good.sha256_hex, "cert does not match server name \"relay.example\": "},
  };
  // The validity windows in seconds from now are [-7200, -3600], which expired an hour ago, and
  // [3600, 7200], which starts an hour from now.
  const TestCert expired = MakeTestCert(-7200, -3600);
  const TestCert future = MakeTestCert(3600, 7200);
  for (auto& c : cases) {
    Config cfg;
    cfg.ServerName = c.server_name;
    cfg.PinnedCertSHA256 = c.pin;
    EXPECT_EQ(Handshake(c.cert, cfg).Message().rfind(c.want_prefix, 0), 0u) << c.name;
  }
  Config cfg;
  cfg.ServerName = "127.0.0.1";
  cfg.PinnedCertSHA256 = expired.sha256_hex;
  EXPECT_EQ(Handshake(expired, cfg).Message().rfind("cert expired ", 0), 0u);
  cfg.PinnedCertSHA256 = future.sha256_hex;
  EXPECT_NE(Handshake(future, cfg).Message().find("; is your clock correct?"), std::string::npos);
}

TEST(VerifyName, AnUntrustedCertFailsTheNormalCheck) {
  const TestCert self_signed = MakeTestCert(-60, 3600);
  Config cfg;
  cfg.ServerName = "127.0.0.1";
  // EXPECT_TRUE holds on a returned error: without a pin, a self-signed certificate fails every
  // root set.
  EXPECT_TRUE(Handshake(self_signed, cfg));
}

// One authority the system does not trust, standing in turn for nothing,
// the caller's extra roots and the built-in root.
TEST(RootOrder, AnyOfTheThreeRootSetsAcceptsAndFailuresAreLoggedOncePerName) {
  const TestCA ca = MakeTestCA("Brimfolio Test CA");
  const TestCA other = MakeTestCA("Other Test CA");
  const TestCert leaf = ca.Issue("ca.test");
  std::vector<std::string> logged;
  Config cfg;
  cfg.ServerName = "ca.test";
  cfg.Logf = util::Logf([&](std::string_view l) { logged.emplace_back(l); });

  // The message carries the system roots' error, and the wrapping makes Is match the shared
  // sentinel.
  util::Error err = Handshake(leaf, cfg);
  EXPECT_EQ(err.Message(), "tls: failed to verify certificate for \"ca.test\": x509: unable to get local issuer "
                           "certificate");
  EXPECT_TRUE(err.Is(ErrCertificateNotVerified()));
  // The second failure for "ca.test" is not logged again, which is why one log line is expected.
  EXPECT_TRUE(Handshake(leaf, cfg));
  EXPECT_EQ(logged.size(), 1u);

  Config extra = cfg;
  extra.ExtraRootsPEM = ca.root.cert_pem;
  EXPECT_FALSE(Handshake(leaf, extra));
  extra.ServerName = "wrong.test";  // the right roots do not excuse the wrong name
  // With correct extra roots and the wrong name, verification fails and logs "wrong.test", using
  // the wording for when extra roots are present.
  EXPECT_TRUE(Handshake(leaf, extra));
  extra.ServerName = "ca.test";
  extra.ExtraRootsPEM = "not a certificate";
  // The parse fails before any handshake, so nothing is logged.
  EXPECT_EQ(Handshake(leaf, extra).Message(), "tlsdial: extra roots: no certificates found in PEM");

  const TestCert other_leaf = other.Issue("other.test");
  extra.ServerName = "other.test";
  extra.ExtraRootsPEM = ca.root.cert_pem;
  EXPECT_TRUE(Handshake(other_leaf, extra));
  {
    // Inside this scope the test CA stands in as the built-in root. "ca.test" then passes without
    // extra roots, while the other CA's leaf still fails without a new log, because "other.test"
    // was already logged.
    ScopedBuiltinRootForTest builtin(ca.root.cert_pem);
    EXPECT_FALSE(Handshake(leaf, cfg));
    EXPECT_TRUE(Handshake(other_leaf, extra));
  }
  // Once the scope ends, "ca.test" fails again but adds no line, so the log holds three lines: one
  // per name, in first-failure order.
  EXPECT_TRUE(Handshake(leaf, cfg));
  const std::string kExtra = "failed system roots, extra roots & Let's Encrypt root validation";
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "tlsdial: error: server cert for \"ca.test\" failed both system roots & Let's Encrypt root "
                        "validation",
                        "tlsdial: error: server cert for \"wrong.test\" " + kExtra,
                        "tlsdial: error: server cert for \"other.test\" " + kExtra,
                    }));
}

TEST(RootOrder, TheBuiltInRootIsTheACMEAuthoritysRoot) {
  auto store = StoreFromPEM(kBuiltinRootPEM);
  ASSERT_TRUE(store);
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store->get());
  // The built-in store must hold exactly one certificate, identified by its common name.
  ASSERT_EQ(sk_X509_OBJECT_num(objects), 1);
  X509* root = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, 0));
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(root), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "ISRG Root X1");
}

TEST(EquipmentMaker, RecognisesMakersByTheirOrganisation) {
  // Matching uses the organisation text, so lower-case input still gives the maker's proper name,
  // and an unknown or empty organisation gives "".
  EXPECT_EQ(EquipmentMaker("Fortinet Ltd."), "Fortinet");
  EXPECT_EQ(EquipmentMaker("palo alto networks"), "Palo Alto Networks");
  EXPECT_EQ(EquipmentMaker("Example Corp"), "");
  EXPECT_EQ(EquipmentMaker(""), "");
}

class CertHealthTest : public ::testing::Test {
 protected:
  CertHealthTest() {
    bus_ = eventbus::Bus::NewWithOptions(io_.get_executor());
    tracker_ = health::Tracker::New(bus_);
    // The tracker derives no warnings until a state is set, so Warning would return "" without
    // this call.
    tracker_.SetIPNState("Running", true);  // warnings are derived once a state is known
  }
  ~CertHealthTest() override {
    // The bus closes as a coroutine, so the loop runs briefly to let it finish before the members
    // are destroyed.
    tracker_.Close();
    asio::co_spawn(io_, bus_->Close(), asio::detached);
    io_.run_for(1s);
  }
  // The text of warning `code`; "" when not shown.
  std::string Warning(const std::string& code) const {
    auto state = tracker_.CurrentState();
    auto it = state.Warnings.find(code);
    return it == state.Warnings.end() ? "" : it->second.Text;
  }

  asio::io_context io_;
  std::shared_ptr<eventbus::Bus> bus_;
  health::Tracker tracker_;
};

TEST_F(CertHealthTest, AnUntrustedCertSetsTheWarningAndATrustedOneClearsIt) {
  const TestCert self_signed = MakeTestCert();
  Config cfg;
  cfg.ServerName = "127.0.0.1";
  cfg.HealthTracker = tracker_;
  EXPECT_TRUE(Handshake(self_signed, cfg));
  // For a self-signed leaf, the warning shows its issuer, "relay" being the common name
  // MakeTestCert uses, instead of the system roots' error.
  EXPECT_EQ(Warning("tls-connection-failed"),
            "Secure connections failed: 127.0.0.1: the server's certificate is self-signed by \"relay\"");
  EXPECT_EQ(Warning("network-equipment-blocking"), "");
  cfg.ExtraRootsPEM = self_signed.cert_pem;
  // A successful check passes an empty error, which removes the warning.
  EXPECT_FALSE(Handshake(self_signed, cfg));
  EXPECT_EQ(Warning("tls-connection-failed"), "");
}

TEST_F(CertHealthTest, EquipmentThatPresentsItsOwnCertIsNamed) {
  const TestCA firewall = MakeTestCA("FortiGate CA", "Fortinet");
  Config cfg;
  cfg.ServerName = "control.test";
  cfg.HealthTracker = tracker_;
  // The leaf's issuer carries an organisation naming a known maker, so the equipment warning
  // appears next to the connection warning.
  EXPECT_TRUE(Handshake(firewall.Issue("control.test"), cfg));
  EXPECT_EQ(Warning("network-equipment-blocking"),
            "Network equipment from \"Fortinet\" may be blocking Lanternix traffic on this network. Connect to "
            "another network, or contact your network administrator for assistance.");
  // A leaf signed by a separate CA is not self-signed, so the connection warning keeps the system
  // roots' error.
  EXPECT_NE(Warning("tls-connection-failed").find("control.test: x509: unable to get local issuer certificate"),
            std::string::npos);
  cfg.ExtraRootsPEM = firewall.root.cert_pem;
  // Success clears the equipment warning as well.
  EXPECT_FALSE(Handshake(firewall.Issue("control.test"), cfg));
  EXPECT_EQ(Warning("network-equipment-blocking"), "");
}

// A relay reads small frames; were each read to stop at one record, it
// would wake and forward once per record.
TEST(TLSConn, OneReadHandsOutEveryRecordAlreadyReceived) {
  const TestCert cert = MakeTestCert(-60, 3600);
  asio::io_context io;
  auto ctx = util::Context::Background(io.get_executor()).WithTimeout(5s);
  auto [a, b] = memnet::Pipe(io.get_executor());
  auto server = ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
  ASSERT_TRUE(server);
  bool written = false;
  std::string got;
  asio::co_spawn(io, [&, b = std::move(b)]() mutable -> asio::awaitable<void> {
    auto s = co_await Accept(ctx, std::move(b), *server);
    if (!s) co_return;
    // Each await completes one write before the next starts, so each string goes out as its own
    // record.
    for (std::string_view record : {"one", "two", "three"})  // a write of its own each: a record each
      co_await asio::async_write(**s, asio::buffer(record), asio::as_tuple(asio::use_awaitable));
    written = true;
    char buf[1];
    co_await (*s)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  }, asio::detached);
  asio::co_spawn(io, [&, a = std::move(a)]() mutable -> asio::awaitable<void> {
    Config config;
    config.ServerName = "127.0.0.1";
    // Pinning lets the self-signed test certificate pass without any root.
    config.PinnedCertSHA256 = cert.sha256_hex;
    auto c = co_await Client(ctx, std::move(a), config);
    if (!c) co_return;
    asio::steady_timer wait(io);
    // Polling until all three writes have finished means the one read below starts after the
    // records have been sent.
    while (!written) {
      wait.expires_after(1ms);
      co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    char buf[64];
    // A single read with room for all three payloads: async_read_some delivers the first record,
    // and ReadBuffered drains the rest already received, giving "onetwothree".
    auto [ec, n] = co_await (*c)->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    got.assign(buf, n);
    (*c)->Close().IgnoreError();
    io.stop();
  }, asio::detached);
  io.run_for(5s);
  EXPECT_EQ(got, "onetwothree");
}

}  // namespace
}  // namespace tlsdial
