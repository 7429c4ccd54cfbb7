// The STUN server on loopback: answers with the requester's address (IPv4
// peers of a dual-stack socket as IPv4), stays silent to everything else,
// and keeps answering through a flood of garbage.
#include "cmd/brimfolio-control/stunserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "net/stun/stun.h"

namespace controlserver {
namespace {

using asio::ip::udp;
using util::netip::AddrPort;

// A server on its own loop thread.
class Running {
 public:
  // If Listen fails, server_ stays null and no thread starts. Stop then does nothing, but server()
  // must not be called.
  explicit Running(const std::string& addr) {
    auto s = STUNServer::Listen(io_.get_executor(), addr);
    EXPECT_TRUE(s) << s.error().Message();
    if (!s) return;
    server_ = std::move(*s);
    // Serve gets a cancellable context, so Stop can end it.
    ctx_ = util::Context::Background(io_.get_executor()).WithCancel();
    asio::co_spawn(io_, server_->Serve(*ctx_), asio::detached);
    // io_.run returns once Serve has ended and the loop has no other work. This is what lets Stop
    // join the thread.
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Running() { Stop(); }
  // Stops the server; its counters are final then.
  void Stop() {
    if (!thread_.joinable()) return;
    // Cancel is posted so it runs on the loop thread, not the test thread. After the join nothing
    // touches the counters.
    asio::post(io_, [this] { ctx_->Cancel(); });
    thread_.join();
  }
  STUNServer& server() { return *server_; }

 private:
  asio::io_context io_;
  std::unique_ptr<STUNServer> server_;
  std::optional<util::Context> ctx_;
  std::thread thread_;
};

// A client socket whose reads give up after 200 ms.
struct Client {
  asio::io_context io;
  udp::socket socket{io};
  // Non-blocking mode lets Receive poll instead of blocking without a timeout.
  explicit Client(const udp::endpoint& local) {
    socket.open(local.protocol());
    socket.bind(local);
    socket.non_blocking(true);
  }
  void Send(std::span<const uint8_t> b, const udp::endpoint& to) { socket.send_to(asio::buffer(b.data(), b.size()), to); }
  // Polls every 1 ms for up to 200 ms. Any error other than would_block ends it at once.
  std::optional<std::vector<uint8_t>> Receive() {
    std::vector<uint8_t> buf(2048);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
    do {
      boost::system::error_code ec;
      udp::endpoint from;
      const size_t n = socket.receive_from(asio::buffer(buf), from, 0, ec);
      if (!ec) {
        buf.resize(n);
        return buf;
      }
      if (ec != asio::error::would_block) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
  }
  AddrPort Local() const {
    const auto ep = socket.local_endpoint();
    return AddrPort(util::netip::Addr::Parse(ep.address().to_string()).value(), ep.port());
  }
  // Sends a request until its answer comes back (UDP may drop either) and
  // returns the address the server saw. Anything else arriving fails.
  std::optional<AddrPort> Ask(const udp::endpoint& to) {
    const stun::TxID tx = stun::NewTxID();
    for (int attempt = 0; attempt < 25; ++attempt) {
      Send(stun::Request(tx), to);
      auto got = Receive();
      if (!got) continue;
      auto r = stun::ParseResponse(*got);
      EXPECT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(r && r->tx == tx) << "an answer to another request";
      return r ? std::optional(r->mapped) : std::nullopt;
    }
    return std::nullopt;
  }
};

udp::endpoint Endpoint(const AddrPort& ap) { return {asio::ip::make_address(ap.addr().String()), ap.port()}; }

TEST(STUNServerTest, AnswersOnlyBindingRequests) {
  // The source address is passed straight in, so no socket is needed. The reply must echo both the
  // transaction ID and this address.
  const AddrPort from = AddrPort::Parse("198.51.100.7:40000").value();
  const stun::TxID tx = stun::NewTxID();
  auto answer = AnswerSTUN(stun::Request(tx), from);
  ASSERT_TRUE(answer);
  auto r = stun::ParseResponse(*answer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tx, tx);
  EXPECT_EQ(r->mapped, from);

  auto bad_fingerprint = stun::Request(tx);
  bad_fingerprint.back() ^= 0xff;
  auto short_request = stun::Request(tx);
  short_request.resize(19);
  // A response, a request with its last byte flipped, 40 zero bytes and a request cut to 19 bytes
  // must all get no answer.
  for (const auto& datagram : {stun::Response(tx, from), bad_fingerprint, std::vector<uint8_t>(40, 0), short_request}) {
    EXPECT_FALSE(AnswerSTUN(datagram, from));
  }
}

TEST(STUNServerTest, AnswersWithTheSourceAddress) {
  // On loopback one request should be enough. Stats are read after Stop, so they are final.
  Running running("127.0.0.1:0");
  Client client(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  EXPECT_EQ(client.Ask(Endpoint(running.server().LocalAddr())), client.Local());
  running.Stop();
  EXPECT_EQ(running.server().GetStats().answered, 1u);
}

TEST(STUNServerTest, DualStackAnswersIPv4PeersWithIPv4) {
  // An empty host gives the dual-stack socket. Its IPv4 client must see its own IPv4 address, not
  // a mapped one.
  Running running(":0");
  Client v4(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto to = udp::endpoint(asio::ip::make_address("127.0.0.1"), running.server().LocalAddr().port());
  EXPECT_EQ(v4.Ask(to), v4.Local());
  boost::system::error_code ec;
  // Checks that IPv6 loopback can be bound before building the IPv6 client, because Client's
  // constructor uses throwing calls.
  udp::socket probe(v4.io);
  probe.open(udp::v6(), ec);
  if (!ec) probe.bind(udp::endpoint(asio::ip::make_address("::1"), 0), ec);
  if (ec) GTEST_SKIP() << "no IPv6 loopback here";
  probe.close();
  Client v6(udp::endpoint(asio::ip::make_address("::1"), 0));
  EXPECT_EQ(v6.Ask(udp::endpoint(asio::ip::make_address("::1"), to.port())), v6.Local());
}

TEST(STUNServerTest, KeepsAnsweringThroughGarbage) {
  Running running("127.0.0.1:0");
  const auto to = Endpoint(running.server().LocalAddr());
  Client flooder(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Client client(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const stun::TxID tx = stun::NewTxID();
  auto bad_fingerprint = stun::Request(tx);
  bad_fingerprint[39] ^= 1;
  auto short_length = stun::Request(tx);
  short_length[3] = 0x40;
  std::vector<std::vector<uint8_t>> garbage = {
      bad_fingerprint, short_length, stun::Response(tx, client.Local()), std::vector<uint8_t>(1400, 0xff), {0x00}, {}};
  // Odd i sends i % 97 bytes of patterned noise (i = 1 sends 1 byte, i = 97 sends none). Even i
  // cycles through the garbage list.
  for (int i = 0; i < 5000; ++i) {
    std::vector<uint8_t> noise(i % 97);
    for (size_t j = 0; j < noise.size(); ++j) noise[j] = static_cast<uint8_t>(i * 31 + j * 7);
    flooder.Send(i % 2 ? noise : garbage[i % garbage.size()], to);
  }
  // The real request, sent after the flood, must still be answered.
  EXPECT_EQ(client.Ask(to), client.Local());
  EXPECT_FALSE(flooder.Receive()) << "garbage was answered";
  running.Stop();
  const auto stats = running.server().GetStats();
  EXPECT_GE(stats.answered, 1u);
  // The kernel may discard some of the flood before the server reads it, so only bounds are
  // checked, not exactly 5000.
  EXPECT_GT(stats.dropped, 0u);
  EXPECT_LE(stats.dropped, 5000u);
}

TEST(STUNServerTest, ListenErrors) {
  asio::io_context io;
  // Each bad address must fail with exactly this message: a host name, a port above 65535, and a
  // missing port.
  for (const auto& [addr, want] : {std::pair{"stun.example:3478", "listen udp stun.example:3478: \"stun.example\" is not an IP address"},
                                   std::pair{"127.0.0.1:70000", "listen udp 127.0.0.1:70000: address 70000: invalid port"},
                                   std::pair{"127.0.0.1", "listen udp 127.0.0.1: address 127.0.0.1: missing port in address"}}) {
    auto s = STUNServer::Listen(io.get_executor(), addr);
    EXPECT_EQ(s ? "listening" : s.error().Message(), want) << addr;
  }
  auto first = STUNServer::Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first);
  // Binding the port the first server already holds must fail.
  auto second = STUNServer::Listen(io.get_executor(), (*first)->LocalAddr().String());
  EXPECT_FALSE(second) << "bound the same port twice";
}

}  // namespace
}  // namespace controlserver
