// TCP on the host's own network: connections with half-close, listeners and
// dialling bounded by a context and an optional time-out. Error texts follow
// what users of network programs expect:
//   "dial tcp 127.0.0.1:9: connect: connection refused"
//   "listen tcp 127.0.0.1:80: bind: address already in use"
//   "accept tcp 127.0.0.1:80: use of closed network connection" (wraps ErrClosed)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"

namespace util {

// A connected host TCP socket as a Conn.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket socket);
  executor_type get_executor() override { return socket_.get_executor(); }
  Error CloseWrite() override;
  Error Close() override;
  Error Abort() override;
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override;
  void StartWrite(asio::const_buffer buffer, Handler handler) override;

 private:
  asio::ip::tcp::socket socket_;
  std::string local_, remote_;
  bool closed_ = false;
};

// Listens on "host:port"; an empty host (":8080") listens on every address
// of the host. A host name is resolved without blocking the loop.
asio::awaitable<Result<std::unique_ptr<Listener>>> ListenTCP(asio::any_io_executor executor,
                                                             std::string_view address);

// Listens on one literal address and port (port 0: any free port) without
// waiting: for callers that must know at once whether the port is theirs.
Result<std::unique_ptr<Listener>> ListenTCPEndpoint(asio::any_io_executor executor,
                                                   const asio::ip::tcp::endpoint& endpoint);

// Prepares each socket DialTCP opens, before it connects to `to`; an error
// fails that address.
using SocketControl = std::function<Error(asio::ip::tcp::socket& socket, const asio::ip::tcp::endpoint& to)>;

// Connects to "host:port", trying each resolved address in turn. The attempt
// ends when `ctx` ends or, with a non-zero `timeout`, when that much time has
// passed ("i/o timeout").
asio::awaitable<Result<std::unique_ptr<Conn>>> DialTCP(Context ctx, std::string_view address,
                                                       Context::Clock::duration timeout = {},
                                                       SocketControl control = {});

// Whether a failed Accept may succeed if tried again after a pause: the
// process or the system ran out of descriptors or memory, or the connection
// went away while it waited in the queue (Linux reports such pending errors
// from accept). A closed listener is not temporary.
bool IsTemporaryAcceptError(const Error& err);

// "host:port" of an endpoint, an IPv6 host in square brackets.
std::string EndpointString(const asio::ip::tcp::endpoint& endpoint);

}  // namespace util
