// The relay of the real brimfolio-control program over TLS: the program runs
// with a self-signed certificate, two nodes register with it, find its relay
// pinned by certificate hash in their maps, connect with the fast start the
// meta certificate allows, exchange packets and hear when the other leaves.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "control/controlclient/auto.h"
#include "net/tlsdial/testcert.h"
#include "testing/loop.h"
#include "util/hostnet.h"
#include "util/json.h"
#include "zeze/zezehttp/client.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// brimfolio-control as a child process; its standard output is read for the
// ready line, its log goes to a file beside its state.
class ControlServer {
 public:
  // Forks and execs the program at BRIMFOLIO_CONTROL with its standard output on a pipe and its
  // standard error in stderr.log; if pipe fails, pid_ and out_ stay -1 and the destructor does
  // nothing.
  ControlServer(const std::string& dir, std::vector<std::string> args) {
    int out[2];
    if (pipe(out) != 0) return;
    const std::string log = dir + "/stderr.log";
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      FILE* err = std::fopen(log.c_str(), "w");
      if (err) dup2(fileno(err), 2);
      // argv[0] is the program path; the argument pointers come from the child's copy of args,
      // which lives until execv replaces the process.
      std::vector<char*> argv{const_cast<char*>(BRIMFOLIO_CONTROL)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(BRIMFOLIO_CONTROL, argv.data());
      // Reached only when execv fails; _exit leaves without running the parent's atexit handlers
      // or test state copied into the child.
      _exit(127);
    }
    // The parent closes the write end so that a read returns end of file once the child exits
    // instead of blocking.
    close(out[1]);
    out_ = out[0];
  }
  ~ControlServer() {
    if (pid_ > 0) {
      // SIGTERM followed by waitpid reaps the child, so no server process outlives the test
      // object.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
  }
  // The ready line's "control_url", or empty after 10 seconds.
  std::string ControlURL() {
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, 10'000) > 0 && read(out_, &c, 1) == 1 && c != '\n') line += c;
    auto v = util::json::Parse(line);
    // A partial or non-JSON line gives an empty URL, which the test's prefix assertion then
    // reports with the value.
    if (!v || !v->is_object() || !v->as_object().contains("control_url")) return "";
    return std::string(v->as_object().at("control_url").as_string());
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
};

// Records the latest network map and the latest non-zero node key the control client reports; the
// test's wait conditions poll both.
struct Node : controlclient::Observer {
  std::shared_ptr<const netmap::NetworkMap> map;
  key::NodePrivate node_key;
  std::shared_ptr<controlclient::Auto> client;
  void SetControlClientStatus(controlclient::Client*, const controlclient::Status& s) override {
    if (s.NetMap) map = s.NetMap;
    if (s.Persist && !s.Persist->PrivateNodeKey.IsZero()) node_key = s.Persist->PrivateNodeKey;
  }
};

template <class T>
const T* As(const std::optional<util::Result<zezehttp::Client::Received>>& r) {
  // Null unless the receive finished, succeeded and carried a message of type T.
  return r && *r ? std::get_if<T>(&(*r)->message) : nullptr;
}

TEST(RelayOverTLS, RegisteredNodesExchangePacketsThroughThePinnedRelay) {
  const std::string dir = ::testing::TempDir() + "/relay-tls-e2e";
  // Starting from an empty directory keeps state from an earlier run, such as a stored relay
  // certificate, from being reused.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const tlsdial::TestCert cert = tlsdial::MakeTestCert();
  // The server gets this certificate on its command line; the nodes trust it through ExtraRootCAs,
  // and the relay map must pin its hash.
  std::ofstream(dir + "/cert.pem") << cert.cert_pem;
  std::ofstream(dir + "/key.pem") << cert.key_pem;
  // Port 0 lets the system pick a free port; the real address arrives in the ready line as
  // control_url.
  ControlServer server(dir, {"--state-dir", dir + "/state", "--listen", "127.0.0.1:0", "--authkey", "relay-e2e",
                             "--tls-cert", dir + "/cert.pem", "--tls-key", dir + "/key.pem"});
  const std::string url = server.ControlURL();
  ASSERT_EQ(url.rfind("https://127.0.0.1:", 0), 0u) << url;

  asio::io_context io;
  // Every wait drives the one shared io_context through brimtest::RunUntil with a 20-second limit.
  auto run_until = [&](const std::function<bool()>& done) { return brimtest::RunUntil(io, done, 20s); };

  // The nodes' logs, shown when the test fails.
  std::string logs;
  util::Logf logf([&logs](std::string_view line) { logs.append(line).append("\n"); });
  Node alpha, beta;
  for (Node* n : {&alpha, &beta}) {
    controlclient::Options o;
    o.Executor = io.get_executor();
    o.ServerURL = url;
    o.AuthKey = "relay-e2e";
    o.Logf = logf;
    o.ExtraRootCAs = cert.cert_pem;
    // The machine key is made once and captured, so each call for a node returns the same key.
    o.GetMachinePrivateKey = [k = key::NewMachine()]() -> util::Result<key::MachinePrivate> { return k; };
    o.Dialer = [](const util::Context& c, const std::string& a) { return util::DialTCP(c, a); };
    lantcfg::Hostinfo hi;
    hi.Hostname = n == &alpha ? "alpha" : "beta";
    hi.BackendLogID = "log-" + hi.Hostname;
    o.Hostinfo = hi;
    o.Observer = n;
    auto a = controlclient::Auto::New(std::move(o));
    ASSERT_TRUE(a) << a.error().Message();
    n->client = *a;
    n->client->Login(controlclient::LoginDefault);
  }
  // Both nodes must hold a map and a node key, but only alpha's map must carry the relay map,
  // since only alpha's is read next.
  ASSERT_TRUE(run_until([&] {
    return alpha.map && beta.map && alpha.map->ZEZEMap && !alpha.node_key.IsZero() && !beta.node_key.IsZero();
  })) << logs;
  const auto& regions = alpha.map->ZEZEMap->Regions;
  // The test expects the server to advertise exactly one relay node, in region 900.
  ASSERT_TRUE(regions.contains(900) && regions.at(900));
  const lantcfg::ZEZERegion region = *regions.at(900);
  ASSERT_EQ(region.Nodes.size(), 1u);
  // The relay is pinned by the raw SHA-256 of the certificate given on the command line, and
  // InsecureForTests stays off, so nodes check it by hash.
  EXPECT_EQ(region.Nodes[0].CertName, "sha256-raw:" + cert.sha256_hex);
  EXPECT_FALSE(region.Nodes[0].InsecureForTests);
  // Its STUN server listens on the same port number, over UDP.
  EXPECT_EQ(region.Nodes[0].STUNPort, region.Nodes[0].ZEZEPort);

  auto relay_client = [&](key::NodePrivate k) {
    // Each relay client gets the region captured by value and uses TLS because PlainHTTP is false.
    auto c = std::make_unique<zezehttp::Client>(io.get_executor(), k, util::Logf(), [region] { return region; });
    c->PlainHTTP = false;
    return c;
  };
  auto a = relay_client(alpha.node_key), b = relay_client(beta.node_key);

  // Each node receives in a task of its own; the test reads what arrived.
  std::optional<util::Result<zezehttp::Client::Received>> got_a, got_b;
  std::vector<uint8_t> data_b;
  auto recv = [&](zezehttp::Client& c, std::optional<util::Result<zezehttp::Client::Received>>& out,
                  std::vector<uint8_t>* data) {
    // out is cleared first so that a wait on has_value sees only this receive's result.
    out.reset();
    // The coroutine holds c and out by reference and data by pointer, so all must outlive it; here
    // they live to the end of the test body.
    asio::co_spawn(io, [&c, &out, data]() -> asio::awaitable<void> {
      auto r = co_await c.RecvDetail();
      if (r && data)
        if (auto* p = std::get_if<zeze::ReceivedPacket>(&r->message)) data->assign(p->Data.begin(), p->Data.end());
      out = std::move(r);
    }, asio::detached);
  };
  // Runs the loop until the send coroutine completes; a send that never completes returns an
  // error, so callers can simply expect a false result.
  auto send = [&](zezehttp::Client& from, const key::NodePrivate& to, std::vector<uint8_t> packet) {
    std::optional<util::Error> sent;
    asio::co_spawn(io, [&from, &sent, to, p = std::move(packet)]() -> asio::awaitable<void> {
      sent = co_await from.Send(to.Public(), p);
    }, asio::detached);
    EXPECT_TRUE(run_until([&] { return sent.has_value(); }));
    return sent.value_or(util::Error::New("send did not finish"));
  };

  // The first message on each connection must be server info, and FastStart must report that the
  // client skipped the 101 response.
  for (auto [c, out] : {std::pair{a.get(), &got_a}, std::pair{b.get(), &got_b}}) {
    recv(*c, *out, nullptr);
    ASSERT_TRUE(run_until([&] { return out->has_value(); }));
    ASSERT_TRUE(As<zeze::ServerInfoMessage>(*out)) << ((*out)->ok() ? "other message" : (*out)->error().Message());
    EXPECT_TRUE(c->FastStart()) << "the TLS 1.3 handshake carried no usable meta certificate";
  }
  EXPECT_FALSE(a->ServerPublicKey().IsZero());
  EXPECT_EQ(a->ServerPublicKey(), b->ServerPublicKey());

  // Packets both ways.
  const std::vector<uint8_t> hello{'h', 'e', 'l', 'l', 'o'};
  // beta starts receiving before alpha sends, so this receive catches the packet.
  recv(*b, got_b, &data_b);
  EXPECT_FALSE(send(*a, beta.node_key, hello));
  ASSERT_TRUE(run_until([&] { return got_b.has_value(); }));
  ASSERT_TRUE(As<zeze::ReceivedPacket>(got_b));
  EXPECT_EQ(As<zeze::ReceivedPacket>(got_b)->Source, alpha.node_key.Public());
  EXPECT_EQ(data_b, hello);
  std::vector<uint8_t> data_a;
  recv(*a, got_a, &data_a);
  EXPECT_FALSE(send(*b, alpha.node_key, {'o', 'k'}));
  ASSERT_TRUE(run_until([&] { return got_a.has_value(); }));
  ASSERT_TRUE(As<zeze::ReceivedPacket>(got_a));
  EXPECT_EQ(data_a, (std::vector<uint8_t>{'o', 'k'}));

  // alpha leaves: beta, which sent to alpha, hears that it is gone.
  recv(*b, got_b, nullptr);
  // Closing alpha's relay connection is what lets the server send beta a peer-gone message naming
  // alpha.
  a->Close();
  ASSERT_TRUE(run_until([&] { return got_b.has_value() && got_a.has_value(); }));
  ASSERT_TRUE(As<zeze::PeerGoneMessage>(got_b));
  EXPECT_EQ(As<zeze::PeerGoneMessage>(got_b)->Peer, alpha.node_key.Public());
  EXPECT_EQ(As<zeze::PeerGoneMessage>(got_b)->Reason, zeze::PeerGoneReason::Disconnected);

  // A node the server never registered is not served.
  auto stranger = relay_client(key::NewNode());
  std::optional<util::Result<zezehttp::Client::Received>> got_s;
  recv(*stranger, got_s, nullptr);
  ASSERT_TRUE(run_until([&] { return got_s.has_value(); }));
  EXPECT_FALSE(got_s->ok());

  b->Close();
  stranger->Close();
  int stopped = 0;
  for (Node* n : {&alpha, &beta}) {
    // The client and counter are passed as coroutine parameters so they are copied into the
    // coroutine frame; lambda captures would dangle once the temporary lambda is destroyed.
    asio::co_spawn(io, [](std::shared_ptr<controlclient::Auto> c, int* count) -> asio::awaitable<void> {
      co_await c->Shutdown();
      ++*count;
    }(n->client, &stopped), asio::detached);
  }
  // Both shutdowns must finish within the wait limit before the test ends and the server child is
  // stopped.
  EXPECT_TRUE(run_until([&] { return stopped == 2; }));
}

}  // namespace
