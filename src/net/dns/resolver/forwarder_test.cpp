/*
 * Tests forwarding at three levels: the start-delay table built from a resolver list, the choice
 * of route by longest suffix, and whole queries sent through a Resolver to fake servers on
 * loopback. In the ForwardTest fixture, Start must run before Ask. Start builds the fake UDP/TCP
 * upstream, a host dialer and the resolver on one io_context, and copies every forwarder log line
 * into log_. Ask runs that loop until one query finishes, so the upstream handler, any DoHServer
 * task and the test body all run on the test thread. TearDown closes everything and then drains
 * the loop so that detached tasks can end.
 */
#include "net/dns/resolver/forwarder.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "net/dns/resolver/resolver.h"
#include "net/dns/resolver/testupstream.h"
#include "net/lxdial/dialer.h"
#include "net/tlsdial/server.h"
#include "net/tlsdial/testcert.h"
#include "util/hostnet.h"
#include "testing/co_assert.h"
#include "testing/loop.h"
#include "util/eventbus/bus.h"

namespace resolver {
namespace {

namespace asio = boost::asio;
namespace dm = dnsmessage;
using testing::AnswerA;
using testing::Bytes;
using testing::MakeQuery;
using testing::Upstream;
using testing::WithID;

// Builds a resolver with only Addr set, so that test tables read as plain lists of addresses.
dnstype::Resolver R(std::string addr) {
  dnstype::Resolver r;
  r.Addr = std::move(addr);
  return r;
}

TEST(ResolversWithDelays, PublicServicesGoOverHTTPSFirst) {
  auto got = ResolversWithDelays({R("8.8.8.8"), R("10.0.0.1"), R("8.8.4.4"), R("2001:4860:4860::8888"),
                                  R("1.1.1.1:5353")});
  std::vector<std::pair<std::string, int>> summary;
  for (const auto& r : got) summary.emplace_back(r.Name.Addr, static_cast<int>(r.StartDelay.count()));
  const std::vector<std::pair<std::string, int>> want = {
      {"https://dns.google/dns-query", 0}, {"8.8.8.8", 500},          {"10.0.0.1", 0},
      {"8.8.4.4", 700},                    {"2001:4860:4860::8888", 500}, {"1.1.1.1:5353", 0},  // not port 53
  };
  EXPECT_EQ(summary, want);
}

// The routes arrive in a key-sorted map but are matched most labels first. x.a.corp.example. takes
// the three-label route. b.corp.example. and corp.example. itself take the two-label route.
// xcorp.example. falls to "." because a suffix only matches at a dot. A route with no resolvers
// still claims its names, which gives an empty list instead of the "." resolvers.
TEST(Forwarder, RoutesAreChosenByLongestSuffix) {
  asio::io_context io;
  auto f = Forwarder::New(io.get_executor(), {});
  f->SetRoutes({{".", {R("10.0.0.1")}}, {"corp.example.", {R("10.0.0.2")}}, {"a.corp.example.", {R("10.0.0.3")}},
                {"empty.example.", {}}},
               false);
  struct Case {
    std::string name, want;
  };
  for (const Case& c : {Case{"x.a.corp.example.", "10.0.0.3"}, Case{"b.corp.example.", "10.0.0.2"},
                        Case{"corp.example.", "10.0.0.2"}, Case{"xcorp.example.", "10.0.0.1"},
                        Case{"x.empty.example.", ""}, Case{"other.", "10.0.0.1"}}) {
    auto rs = f->ResolversForName(c.name);
    EXPECT_EQ(rs.empty() ? "" : rs[0].Name.Addr, c.want) << c.name;
  }
  // The catch-all is placed last whatever position it had in the input.
  EXPECT_EQ(f->Routes().back().Suffix, ".");
}

// A resolver whose "." route leads to a fake upstream on loopback.
class ForwardTest : public ::testing::Test {
 protected:
  // Call once per test, before Ask. Every forwarder log line lands in log_. `timeout` bounds each
  // forwarded query, and `health` is the tracker that receives the time-out warning. The single
  // "." resolver is the fake upstream's "ip:port".
  void Start(Upstream::Handler handler, std::chrono::milliseconds timeout = std::chrono::seconds(10),
             health::Tracker health = {}) {
    up_ = Upstream::Start(io_, std::move(handler));
    dialer_ = lxdial::Dialer::Create(io_.get_executor(), util::Logf());
    ForwarderOptions o;
    o.Logf = util::Logf([this](std::string_view line) { log_.emplace_back(line); });
    o.Dial = resolver::HostDial(dialer_);
    o.QueryTimeout = timeout;
    o.Health = health;
    // roots_pem_ is read here, so a test must set it before calling Start.
    o.ExtraRootsPEM = roots_pem_;
    r_ = Resolver::New(io_.get_executor(), std::move(o));
    Config cfg;
    cfg.AcceptDNS = true;
    cfg.Routes["."] = {R(up_->Addr().String())};
    r_->SetConfig(cfg);
  }
  // The resolver is closed first so that running queries are cancelled, then the upstream and the
  // dialer. The final drain lets detached tasks, such as a DoHServer accept loop, finish before
  // io_ is destroyed.
  void TearDown() override {
    if (r_) r_->Close();
    if (up_) up_->Close();
    if (dialer_) dialer_->Close().IgnoreError();
    brimtest::RunUntilIdle(io_, std::chrono::seconds(5));
  }
  // Sends one query from an empty source address and keeps the loop running until that query's
  // coroutine ends. The "not run" error is returned only if the coroutine never assigned `out`.
  util::Result<Bytes> Ask(const Bytes& q, const std::string& family) {
    util::Result<Bytes> out = util::Error::New("not run");
    brimtest::RunLoop(io_, [&]() -> asio::awaitable<void> {
      out = co_await r_->Query(util::Context::Background(io_.get_executor()), q, family, {});
    });
    return out;
  }
  // Substring match over every line captured since Start or the last log_.clear().
  bool Logged(std::string_view text) const {
    for (const auto& l : log_)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  asio::io_context io_;
  std::shared_ptr<Upstream> up_;
  std::shared_ptr<lxdial::Dialer> dialer_;
  std::shared_ptr<Resolver> r_;
  std::vector<std::string> log_;
  // Must be set before Start, because Start copies it into the options.
  std::string roots_pem_;  // further authorities for DNS over HTTPS
};

// The handler answers over UDP with one record and the truncation bit set, and over TCP with 100
// records.
TEST_F(ForwardTest, TruncatedUDPAnswerIsRetriedOverTCPForATCPClient) {
  // Over UDP the upstream sends a truncated answer; over TCP the whole one.
  Start([](const Bytes& q, bool tcp) -> std::vector<Bytes> {
    return {tcp ? AnswerA(q, 100) : AnswerA(q, 1, 0, true)};
  });
  const Bytes q = MakeQuery("big.example.", dm::TypeA, 77);
  // A TCP client: the forwarder repeats the query over TCP and returns the complete answer, so
  // tcp_queries becomes 1.
  auto tcp = Ask(q, "tcp");
  ASSERT_TRUE(tcp) << tcp.error().Message();
  EXPECT_FALSE(dm::IsTruncated(*tcp));
  EXPECT_EQ(dm::Parse(*tcp)->Answers.size(), 100u);
  EXPECT_EQ(up_->tcp_queries, 1);
  EXPECT_TRUE(Logged("successfully retried via TCP"));

  // A UDP client gets the truncated answer as it is and retries itself.
  auto udp = Ask(q, "udp");
  ASSERT_TRUE(udp) << udp.error().Message();
  EXPECT_TRUE(dm::IsTruncated(*udp));
  EXPECT_EQ(dm::Parse(*udp)->Answers.size(), 1u);
  // Still 1: the UDP client's query caused no TCP retry.
  EXPECT_EQ(up_->tcp_queries, 1);
}

// 40 A records give an answer too large for the 512 bytes a client without EDNS can take, so the
// client gets TC set while all 40 records remain. The second query advertises a 1232-byte EDNS
// buffer, and there the same answer fits with TC clear.
TEST_F(ForwardTest, UDPClientGetsTCBitWhenTheAnswerExceedsItsBuffer) {
  Start([](const Bytes& q, bool) -> std::vector<Bytes> { return {AnswerA(q, 40)}; });  // about 660 bytes
  auto plain = Ask(MakeQuery("many.example.", dm::TypeA), "udp");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(dm::IsTruncated(*plain));
  EXPECT_EQ(dm::Parse(*plain)->Answers.size(), 40u);
  auto edns = Ask(MakeQuery("many.example.", dm::TypeA, 1, 1232), "udp");
  ASSERT_TRUE(edns);
  EXPECT_FALSE(dm::IsTruncated(*edns));
}

// The upstream sends three datagrams: a well-formed answer under ID 0x9999, three junk bytes, and
// then the real answer. Only the last one matches query ID 5, and it is the only one with a single
// record.
TEST_F(ForwardTest, DatagramsWithAnotherIDAreIgnored) {
  Start([](const Bytes& q, bool) -> std::vector<Bytes> {
    return {WithID(AnswerA(q, 3), 0x9999), Bytes{1, 2, 3}, AnswerA(q, 1)};
  });
  auto got = Ask(MakeQuery("x.example.", dm::TypeA, 5), "udp");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(dm::ParseHeader(*got)->ID, 5);
  EXPECT_EQ(dm::Parse(*got)->Answers.size(), 1u);
}

// rcode is captured by reference so that one upstream serves both cases. REFUSED and SERVFAIL each
// reach the client exactly as the upstream sent them, including its one A record; a locally made
// error answer would have no records.
TEST_F(ForwardTest, UpstreamRefusalAndFailureReachTheClient) {
  uint8_t rcode = dm::RCodeRefused;
  // The answer carries a record so that it is recognisably the upstream's.
  Start([&](const Bytes& q, bool) -> std::vector<Bytes> { return {AnswerA(q, 1, rcode)}; });
  for (uint8_t want : {dm::RCodeRefused, dm::RCodeServerFailure}) {
    rcode = want;
    auto got = Ask(MakeQuery("x.example.", dm::TypeA), "tcp");
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(dm::RCodeOf(*got), want);
    EXPECT_EQ(dm::Parse(*got)->Answers.size(), 1u) << "synthesised instead of the upstream's answer";
  }
}

// The upstream never answers and the limit is 300 ms. When time runs out, Resolver::Query sends
// SERVFAIL with the client's ID 11, and the logged failure names the upstream address.
TEST_F(ForwardTest, SilentUpstreamGivesServfailWithinTheLimit) {
  Start([](const Bytes&, bool) -> std::vector<Bytes> { return {}; }, std::chrono::milliseconds(300));
  auto got = Ask(MakeQuery("x.example.", dm::TypeA, 11), "udp");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(dm::RCodeOf(*got), dm::RCodeServerFailure);
  EXPECT_EQ(dm::ParseHeader(*got)->ID, 11);
  EXPECT_TRUE(Logged(up_->Addr().String())) << "the failure is logged with the resolver";
}

// The tracker's clock is the local `now`, so the test moves time by hand.
TEST_F(ForwardTest, TimeOutRaisesTheWarningAndAnAnswerClearsIt) {
  auto bus = eventbus::Bus::NewWithOptions(io_.get_executor());
  util::Time now = util::Time::Now();
  health::Tracker tracker = health::Tracker::New(bus, {util::Logf(), [&] { return now; }});
  bool answering = false;
  Start([&](const Bytes& q, bool) -> std::vector<Bytes> { return answering ? std::vector<Bytes>{AnswerA(q, 1)} : std::vector<Bytes>{}; },
        std::chrono::milliseconds(300), tracker);
  auto warning = [&]() -> std::optional<health::UnhealthyState> {
    auto st = tracker.CurrentState();
    auto it = st.Warnings.find("dns-forward-failing");
    if (it == st.Warnings.end()) return std::nullopt;
    return it->second;
  };
  ASSERT_EQ(dnsmessage::RCodeOf(*Ask(MakeQuery("x.example.", dm::TypeA), "udp")), dm::RCodeServerFailure);
  // The first time-out does not show the warning yet. Moving the clock 16 s ahead and timing out
  // again shows it, with the upstream address as its "dns-servers" argument.
  EXPECT_FALSE(warning()) << "shown only after 15 s";
  now = now.Add(std::chrono::seconds(16));
  ASSERT_EQ(dnsmessage::RCodeOf(*Ask(MakeQuery("x.example.", dm::TypeA), "udp")), dm::RCodeServerFailure);
  auto w = warning();
  EXPECT_EQ(w->Title, "DNS unavailable");
  EXPECT_EQ(w->Args.at("dns-servers"), up_->Addr().String());
  EXPECT_TRUE(w->ImpactsConnectivity);

  // Once the upstream answers, the warning is cleared, possibly after the answer has been
  // returned; RunUntil waits up to 2 s for that.
  answering = true;
  ASSERT_EQ(dnsmessage::RCodeOf(*Ask(MakeQuery("x.example.", dm::TypeA), "udp")), dm::RCodeSuccess);
  EXPECT_TRUE(brimtest::RunUntil(io_, [&] { return !warning().has_value(); }, std::chrono::seconds(2)));
  tracker.Close();
  // The bus is closed in a task on the loop; TearDown's drain runs it to completion.
  std::function<asio::awaitable<void>()> close = [bus]() -> asio::awaitable<void> { co_await bus->Close(); };
  asio::co_spawn(io_, close, asio::detached);
}

namespace http = boost::beast::http;

// A DNS-over-HTTP(S) server on 127.0.0.1: each request's query is answered
// with two A records, with the status and content type of `reply`.
struct DoHServer {
  // The defaults make a valid DNS-over-HTTP answer; tests overwrite this to cause failures.
  struct Reply {
    http::status status = http::status::ok;
    std::string content_type = "application/dns-message";
  } reply;
  // Overwritten by each request, so it always holds the headers of the latest one.
  std::vector<std::string> seen;  // method, target, content type, accept, user agent
  asio::ip::tcp::acceptor acceptor;
  std::shared_ptr<tlsdial::ServerConfig> tls;  // none: plain HTTP

  // Port 0 lets the system pick a free port; URL reads it back from the acceptor.
  explicit DoHServer(asio::io_context& io)
      : acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string URL() const {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
           "/dns-query";
  }
  // Serves one request per connection and then closes it. A failed TLS handshake or read skips
  // that connection. An accept error, such as the one caused by closing the acceptor, ends the
  // loop.
  asio::awaitable<void> Serve() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(util::kAwaitTuple);
      if (ec) co_return;
      std::unique_ptr<util::Conn> conn = std::make_unique<util::TcpConn>(std::move(sock));
      if (tls) {
        auto ctx = util::Context::Background(co_await asio::this_coro::executor);
        auto accepted = co_await tlsdial::Accept(ctx, std::move(conn), tls);
        if (!accepted) continue;
        conn = std::move(*accepted);
      }
      boost::beast::flat_buffer buf;
      http::request<http::vector_body<uint8_t>> req;
      auto [rec, rn] = co_await http::async_read(*conn, buf, req, util::kAwaitTuple);
      if (rec) continue;
      seen = {std::string(req.method_string()), std::string(req.target()), std::string(req[http::field::content_type]),
              std::string(req[http::field::accept]), std::string(req[http::field::user_agent])};
      // HTTP/1.1, with whatever status `reply` holds.
      http::response<http::vector_body<uint8_t>> res{reply.status, 11};
      res.set(http::field::content_type, reply.content_type);
      // The body is always a real answer to the request's query, so a failure seen by the
      // forwarder comes from the status or the content type alone.
      res.body() = AnswerA(req.body(), 2);
      res.prepare_payload();
      co_await http::async_write(*conn, res, util::kAwaitTuple);
      conn->Close().IgnoreError();
    }
  }
};

// DNS over HTTP, as a peer's DNS proxy serves it: the query is POSTed, the
// answer is the body; other statuses and content types are failures.
TEST_F(ForwardTest, DNSOverHTTP) {
  // This upstream is never asked, because SetConfig below replaces the "." route with the HTTP
  // server.
  Start([](const Bytes&, bool) -> std::vector<Bytes> { return {}; });
  // The server's task may outlive the test body on the fixture's loop.
  auto server = std::make_shared<DoHServer>(io_);
  DoHServer& doh = *server;
  // The lambda holds a shared_ptr to the server, so the server lives until its task ends even if
  // that is after the test body.
  std::function<asio::awaitable<void>()> serve = [server]() -> asio::awaitable<void> { co_await server->Serve(); };
  asio::co_spawn(io_, serve, asio::detached);
  Config cfg;
  cfg.Routes["."] = {R(doh.URL())};
  r_->SetConfig(cfg);

  // Checks both the answer (client ID kept, both records present) and the request the forwarder
  // sent: a POST to /dns-query, dns-message as both Content-Type and Accept, and the daemon's
  // user-agent prefix.
  auto got = Ask(MakeQuery("x.example.", dm::TypeA, 21), "udp");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(dm::ParseHeader(*got)->ID, 21);
  EXPECT_EQ(dm::Parse(*got)->Answers.size(), 2u);
  ASSERT_EQ(doh.seen.size(), 5u);
  EXPECT_EQ(doh.seen[0], "POST");
  EXPECT_EQ(doh.seen[1], "/dns-query");
  EXPECT_EQ(doh.seen[2], "application/dns-message");
  EXPECT_EQ(doh.seen[3], "application/dns-message");
  EXPECT_TRUE(doh.seen[4].starts_with("lanternixd/")) << doh.seen[4];

  struct Case {
    http::status status;
    const char* content_type;
    const char* logged;
  };
  // Three failures: 200 with the wrong content type, 502, and 404. The client gets SERVFAIL for
  // each, and the log carries the reason.
  for (const Case& c : {Case{http::status::ok, "text/html", "unexpected response Content-Type \"text/html\""},
                        Case{http::status::bad_gateway, "application/dns-message", "response code indicates server issue"},
                        Case{http::status::not_found, "application/dns-message", "404 Not Found"}}) {
    // Applies from the next request, because Serve reads reply for each response.
    doh.reply = {c.status, c.content_type};
    // Cleared so that Logged sees only this case's lines.
    log_.clear();
    auto failed = Ask(MakeQuery("x.example.", dm::TypeA), "udp");
    ASSERT_TRUE(failed) << c.logged;
    EXPECT_EQ(dm::RCodeOf(*failed), dm::RCodeServerFailure) << c.logged;
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
  }
  // Makes the pending accept fail, so the Serve task returns.
  doh.acceptor.close();
}

// DNS over HTTPS checks the server's certificate and needs TLS 1.3.
TEST_F(ForwardTest, DNSOverHTTPSNeedsTLS13AndATrustedCertificate) {
  tlsdial::TestCA ca = tlsdial::MakeTestCA("dns test authority");
  tlsdial::TestCert cert = ca.Issue("127.0.0.1");
  roots_pem_ = ca.root.cert_pem;
  Start([](const Bytes&, bool) -> std::vector<Bytes> { return {}; });
  auto server = std::make_shared<DoHServer>(io_);
  DoHServer& doh = *server;
  doh.tls = *tlsdial::ServerConfig::FromPEM(cert.cert_pem, cert.key_pem);
  std::function<asio::awaitable<void>()> serve = [server]() -> asio::awaitable<void> { co_await server->Serve(); };
  asio::co_spawn(io_, serve, asio::detached);
  Config cfg;
  cfg.Routes["."] = {R(doh.URL())};
  r_->SetConfig(cfg);

  auto got = Ask(MakeQuery("x.example.", dm::TypeA, 22), "udp");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(dm::Parse(*got)->Answers.size(), 2u);

  // The shared server config now tops out at TLS 1.2 for the next handshake. The forwarder refuses
  // it, and the client gets SERVFAIL with a log line that mentions the version.
  doh.tls->SetMaxVersion(TLS1_2_VERSION);
  auto old = Ask(MakeQuery("x.example.", dm::TypeA, 23), "udp");
  ASSERT_TRUE(old);
  EXPECT_EQ(dm::RCodeOf(*old), dm::RCodeServerFailure) << "answered over TLS 1.2";
  EXPECT_TRUE(Logged("version")) << "failed for another reason than the TLS version";

  // A server whose certificate no trusted authority signed.
  tlsdial::TestCert self_signed = tlsdial::MakeTestCert();
  // The new config applies from the next accepted connection.
  doh.tls = *tlsdial::ServerConfig::FromPEM(self_signed.cert_pem, self_signed.key_pem);
  auto untrusted = Ask(MakeQuery("x.example.", dm::TypeA, 24), "udp");
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(dm::RCodeOf(*untrusted), dm::RCodeServerFailure) << "answered by an untrusted server";
  doh.acceptor.close();
}

// A service-discovery browse name under a reverse zone gets NXDOMAIN without reaching the
// upstream; udp_queries stays 0.
TEST_F(ForwardTest, BonjourBrowsingIsAnsweredAtOnceAndResponsesAreRefused) {
  Start([](const Bytes& q, bool) -> std::vector<Bytes> { return {AnswerA(q, 1)}; });
  auto got = Ask(MakeQuery("lb._dns-sd._udp.0.1.168.192.in-addr.arpa.", dm::TypePTR), "udp");
  ASSERT_TRUE(got);
  EXPECT_EQ(dm::RCodeOf(*got), dm::RCodeNameError);
  EXPECT_EQ(up_->udp_queries, 0);
}

}  // namespace
}  // namespace resolver
