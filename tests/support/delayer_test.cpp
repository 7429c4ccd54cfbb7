// The delayer on loopback: UDP datagrams and a TCP stream pass through whole
// and in order, each way held back by the delay, replies finding their
// sender, and a half-close passed on.
#include "support/delayer.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;

// Each message crosses the delayer twice, so a round trip through it takes at least 120 ms.
constexpr auto kDelay = 60ms;

TEST(Delayer, UDPAndTCPPassThroughLate) {
  asio::io_context io;
  // The targets: a UDP echo and a TCP echo, blocking, on threads of their own.
  udp::socket udp_echo(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::acceptor tcp_echo(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // Echoes exactly two datagrams, one for each message the client sends below.
  std::thread udp_thread([&] {
    char buf[2048];
    for (int i = 0; i < 2; ++i) {
      udp::endpoint from;
      const size_t n = udp_echo.receive_from(asio::buffer(buf), from);
      udp_echo.send_to(asio::buffer(buf, n), from);
    }
  });
  std::thread tcp_thread([&] {
    tcp::socket s = tcp_echo.accept();
    char buf[4096];
    boost::system::error_code ec;
    // Echoes until read_some reports end of stream or an error.
    for (size_t n; (n = s.read_some(asio::buffer(buf), ec)) > 0 && !ec;) asio::write(s, asio::buffer(buf, n));
    // The echo server reaches this point only after the client's half-close has crossed the
    // delayer. Its own half-close then has to cross back.
    s.shutdown(tcp::socket::shutdown_send);  // the half-close came through
  });

  asio::io_context delay_io;
  const auto port_of = [](auto& s) { return std::to_string(s.local_endpoint().port()); };
  // Binding port 0 and closing again finds a free port for the delayer to listen on.
  udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string udp_listen = "127.0.0.1:" + port_of(probe);
  probe.close();
  tcp::acceptor tprobe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::string tcp_listen = "127.0.0.1:" + port_of(tprobe);
  tprobe.close();
  testsupport::Delayer delayer(delay_io, kDelay,
                               {{testsupport::DelayRule::Proto::UDP, udp_listen, "127.0.0.1:" + port_of(udp_echo)},
                                {testsupport::DelayRule::Proto::TCP, tcp_listen, "127.0.0.1:" + port_of(tcp_echo)}});
  // The delayer runs on its own io_context and thread, while the test uses blocking sockets.
  std::thread delay_thread([&] { delay_io.run(); });

  udp::socket client(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto udp_to = udp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(udp_listen.substr(10))));
  for (const std::string msg : {"first", "second"}) {
    const auto start = std::chrono::steady_clock::now();
    client.send_to(asio::buffer(msg), udp_to);
    char buf[64];
    const size_t n = client.receive(asio::buffer(buf));
    EXPECT_EQ(std::string(buf, n), msg);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kDelay) << "held back each way";
  }

  tcp::socket conn(io);
  conn.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(std::stoi(tcp_listen.substr(10)))));
  std::string sent(100'000, 'x');
  // Letters a to z repeat over 100,000 bytes, so any bytes that are lost or reordered make the
  // comparison fail.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);
  const auto start = std::chrono::steady_clock::now();
  asio::write(conn, asio::buffer(sent));
  conn.shutdown(tcp::socket::shutdown_send);
  std::string got;
  boost::system::error_code ec;
  // Reads until end of stream, which comes only after the echo server's delayed half-close.
  asio::read(conn, asio::dynamic_buffer(got), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_EQ(got, sent);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * kDelay);

  udp_thread.join();
  tcp_thread.join();
  // The delayer's accept and receive loops keep waiting, so run() would not return without stop().
  delay_io.stop();
  delay_thread.join();
}

}  // namespace
