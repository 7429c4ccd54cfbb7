#include "util/hostnet.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "testing/co_assert.h"
#include "testing/loop.h"
#include "testing/stream.h"
#include "util/hostport.h"

namespace util {
namespace {

using asio::awaitable;
using brimtest::ReadAll;
using brimtest::RunLoop;

TEST(HostPort, SplitsAndJoins) {
  // An empty err means the input must split; otherwise it must fail with exactly that text.
  struct Case {
    std::string in, host, port, err;
  } cases[] = {
      {"db:5432", "db", "5432", ""},
      {":80", "", "80", ""},
      {"[fd7a::1]:22", "fd7a::1", "22", ""},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22", ""},
      {"db", "", "", "address db: missing port in address"},
      {"fd7a::1:22", "", "", "address fd7a::1:22: too many colons in address"},
      {"[fd7a::1]", "", "", "address [fd7a::1]: missing port in address"},
      {"[fd7a::1:22", "", "", "address [fd7a::1:22: missing ']' in address"},
      {"[a]:b]:1", "", "", "address [a]:b]:1: too many colons in address"},
      {"[a]b:1", "", "", "address [a]b:1: missing port in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
      {"ab]:1", "", "", "address ab]:1: unexpected ']' in address"},
  };
  // "[a]:b]:1" fails with too many colons because ':' follows the first ']' while the last colon
  // comes later; "[a]b:1" has 'b' there instead, so it reports a missing port.
  for (const auto& c : cases) {
    auto hp = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(hp) << c.in << ": " << hp.error().Message();
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
      // JoinHostPort must give the input back, so brackets return only around hosts that contain a
      // colon.
      EXPECT_EQ(JoinHostPort(hp->host, hp->port), c.in);
    } else {
      ASSERT_FALSE(hp) << c.in;
      EXPECT_EQ(hp.error().Message(), c.err);
    }
  }
}

TEST(HostPort, ParsesPortsWithoutWrapping) {
  struct Case {
    std::string in;
    // -1 marks an input ParsePort must refuse.
    int port;  // -1: invalid
  } cases[] = {
      {"0", 0}, {"80", 80}, {"0080", 80}, {"65535", 65535},
      {"65536", -1}, {"99999", -1}, {"75535", -1}, {"4294967376", -1},
      {"", -1}, {"+80", -1}, {"-1", -1}, {" 80", -1}, {"80 ", -1}, {"8 0", -1}, {"0x50", -1},
  };
  // "4294967376" would wrap to 80 in 32 bits, but here it fails at the sixth digit, once the value
  // passes 65535.
  for (const auto& c : cases) {
    auto port = ParsePort(c.in);
    if (c.port < 0) {
      ASSERT_FALSE(port) << c.in;
      EXPECT_EQ(port.error().Message(), "address " + c.in + ": invalid port");
    } else {
      ASSERT_TRUE(port) << c.in;
      EXPECT_EQ(*port, c.port) << c.in;
    }
  }
  // A service name starts with a letter and holds only letters, digits, '-' and '_'.
  EXPECT_TRUE(IsServiceName("http"));
  EXPECT_TRUE(IsServiceName("ms-sql-s"));
  EXPECT_FALSE(IsServiceName("80"));
  EXPECT_FALSE(IsServiceName("-1"));
  EXPECT_FALSE(IsServiceName(" http"));
  EXPECT_FALSE(IsServiceName(""));
}

// The system resolver would take these as numbers (skipping the space,
// wrapping the value), so they must fail before it sees them.
TEST(HostNet, OutOfRangePortsFailToListenAndDial) {
  RunLoop([](asio::io_context& io) -> awaitable<void> {
    asio::any_io_executor ex = io.get_executor();
    // Each port must fail with a literal host, with an empty host, and when dialling a name, where
    // the resolver would otherwise be asked.
    for (std::string port : {"99999", "75535", "-1", "+80", " 80"}) {
      auto ln = co_await ListenTCP(ex, "127.0.0.1:" + port);
      EXPECT_FALSE(ln) << port << " listened on " << (ln ? (*ln)->Addr() : "");
      if (!ln) {
        // No address follows "tcp" because the port check in resolve fails before any address is
        // known.
        EXPECT_EQ(ln.error().Message(), "listen tcp: address " + port + ": invalid port");
      }
      auto any = co_await ListenTCP(ex, ":" + port);
      EXPECT_FALSE(any) << port;
      auto conn = co_await DialTCP(Context::Background(ex), "localhost:" + port);
      EXPECT_FALSE(conn) << port;
      if (!conn) {
        EXPECT_EQ(conn.error().Message(), "dial tcp: address " + port + ": invalid port");
      }
    }
  });
}

// The control sees each socket open and unconnected; its error fails the
// dial without a connection attempt.
TEST(HostNet, SocketControlRunsBeforeConnect) {
  RunLoop([](asio::io_context& io) -> awaitable<void> {
    asio::any_io_executor ex = io.get_executor();
    auto ln = co_await ListenTCP(ex, "127.0.0.1:0");
    CO_ASSERT_TRUE(ln) << ln.error().Message();
    std::vector<std::string> seen;
    // A socket with no peer makes remote_endpoint fail, which is how "unconnected" is detected.
    SocketControl record = [&](asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& to) -> Error {
      boost::system::error_code ec;
      socket.remote_endpoint(ec);
      seen.push_back(EndpointString(to) + (socket.is_open() && ec ? " open, unconnected" : " wrong state"));
      return {};
    };
    auto conn = co_await DialTCP(Context::Background(ex), (*ln)->Addr(), {}, record);
    CO_ASSERT_TRUE(conn) << conn.error().Message();
    // Exactly one call, because the listener's literal address resolves to a single endpoint.
    EXPECT_EQ(seen, std::vector<std::string>{(*ln)->Addr() + " open, unconnected"});

    SocketControl refuse = [](asio::ip::tcp::socket&, const asio::ip::tcp::endpoint&) {
      return Error::New("bindSocket4(7): no such interface");
    };
    auto refused = co_await DialTCP(Context::Background(ex), (*ln)->Addr(), {}, refuse);
    CO_ASSERT_FALSE(refused);
    // The control's error is prefixed only with the dial target.
    EXPECT_EQ(refused.error().Message(), "dial tcp " + (*ln)->Addr() + ": bindSocket4(7): no such interface");
  });
}

TEST(HostNet, HalfCloseKeepsTheOtherDirectionOpen) {
  RunLoop([](asio::io_context& io) -> awaitable<void> {
    asio::any_io_executor ex = io.get_executor();
    auto ln = co_await ListenTCP(ex, "127.0.0.1:0");
    EXPECT_TRUE(ln) << ln.error().Message();
    auto client = co_await DialTCP(Context::Background(ex), (*ln)->Addr());
    EXPECT_TRUE(client) << client.error().Message();
    // Accepting after the dial works because the connection waits in the listen queue.
    auto server = co_await (*ln)->Accept();
    EXPECT_TRUE(server);
    EXPECT_EQ((*client)->LocalAddr(), (*server)->RemoteAddr());
    EXPECT_EQ((*client)->RemoteAddr(), (*ln)->Addr());

    co_await asio::async_write(**client, asio::buffer(std::string("question")), asio::use_awaitable);
    // After CloseWrite the server reads to EOF, while the client can still read the answer.
    EXPECT_FALSE((*client)->CloseWrite());
    EXPECT_EQ(co_await ReadAll(**server), "question");  // ends with EOF, not with a reset
    co_await asio::async_write(**server, asio::buffer(std::string("answer")), asio::use_awaitable);
    EXPECT_FALSE((*server)->Close());
    EXPECT_EQ(co_await ReadAll(**client), "answer");
    EXPECT_FALSE((*client)->Close());
    // A second Close reports ErrClosed.
    EXPECT_TRUE((*client)->Close().Is(ErrClosed()));
  });
}

TEST(HostNet, ErrorTextsAndClosedListener) {
  RunLoop([](asio::io_context& io) -> awaitable<void> {
    asio::any_io_executor ex = io.get_executor();
    auto ln = co_await ListenTCP(ex, "127.0.0.1:0");
    EXPECT_TRUE(ln);
    std::string addr = (*ln)->Addr();

    // The same address while the first listener still holds it.
    auto again = co_await ListenTCP(ex, addr);
    EXPECT_FALSE(again);
    EXPECT_EQ(again.error().Message(), "listen tcp " + addr + ": bind: address already in use");

    // A pending Accept and every later one fail with the closed error.
    std::optional<Result<std::unique_ptr<Conn>>> accepted;
    // Spawned, so that the Accept is still pending when Close runs.
    asio::co_spawn(ex, [&]() -> awaitable<void> { accepted.emplace(co_await (*ln)->Accept()); }, asio::detached);
    // One post lets the spawned coroutine start and block in async_accept before Close runs.
    co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE((*ln)->Close());
    while (!accepted) co_await asio::post(ex, asio::use_awaitable);
    EXPECT_FALSE(*accepted);
    EXPECT_TRUE(accepted->error().Is(ErrClosed()));
    EXPECT_EQ(accepted->error().Message(), "accept tcp " + addr + ": use of closed network connection");
    EXPECT_TRUE((co_await (*ln)->Accept()).error().Is(ErrClosed()));
    EXPECT_FALSE(IsTemporaryAcceptError(accepted->error()));
    EXPECT_TRUE((*ln)->Close().Is(ErrClosed()));

    auto bg = Context::Background(ex);
    struct Case {
      std::string addr;
      Context ctx;
      std::string want;
    } cases[] = {
        {addr, bg, "dial tcp " + addr + ": connect: connection refused"},
        {"db", bg, "dial tcp db: address db: missing port in address"},
        {"127.0.0.1:http-nonsense", bg, "dial tcp: lookup tcp/http-nonsense: unknown port"},
        {addr, bg.WithTimeout(std::chrono::seconds(0)), "dial tcp " + addr + ": i/o timeout"},
    };
    // The zero time-out ends the attempt before the first connect, so it reports "i/o timeout".
    for (auto& c : cases) {
      auto conn = co_await DialTCP(c.ctx, c.addr);
      EXPECT_FALSE(conn) << c.addr;
      if (!conn) {
        EXPECT_EQ(conn.error().Message(), c.want);
      }
    }
    // Cancelled before the dial, so the attempt has already ended at the first check and the error
    // wraps ErrCanceled.
    auto canceled = bg.WithCancel();
    canceled.Cancel();
    auto conn = co_await DialTCP(canceled, addr);
    EXPECT_TRUE(!conn && conn.error().Is(ErrCanceled()));
  });
}

TEST(HostNet, TemporaryAcceptErrors) {
  // Each error carries its code and is wrapped once more, so the check must see through the
  // wrapping to find the code.
  auto from = [](boost::system::error_code code) { return Error::FromCode(code, "accept tcp x: e"); };
  namespace errc = boost::system::errc;
  // The platform's own codes as sockets report them, and portable ones.
  for (boost::system::error_code code :
       {boost::system::error_code(asio::error::no_descriptors), boost::system::error_code(asio::error::no_buffer_space),
        boost::system::error_code(asio::error::no_memory), boost::system::error_code(asio::error::connection_aborted),
        boost::system::error_code(asio::error::network_unreachable),
        errc::make_error_code(errc::too_many_files_open_in_system), errc::make_error_code(errc::protocol_error)})
    EXPECT_TRUE(IsTemporaryAcceptError(Error::Wrap("serving: x", from(code)))) << code.message();
  // Descriptor and argument errors don't clear up on retry, so they are not temporary.
  for (boost::system::error_code code :
       {boost::system::error_code(asio::error::bad_descriptor), boost::system::error_code(asio::error::invalid_argument),
        boost::system::error_code(asio::error::not_socket)})
    EXPECT_FALSE(IsTemporaryAcceptError(from(code))) << code.message();
  // An error without a code, and the null error, are never temporary.
  EXPECT_FALSE(IsTemporaryAcceptError(Error::New("accept failed")));
  EXPECT_FALSE(IsTemporaryAcceptError(Error()));
}

}  // namespace
}  // namespace util
