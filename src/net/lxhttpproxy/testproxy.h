// A CONNECT proxy on loopback for tests of clients that tunnel through one.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "net/tlsdial/server.h"
#include "util/hostnet.h"

namespace lxhttpproxy {

// Records each request head and tunnels to `target` whatever the request
// names, or answers `refusal` when that is set.
class TestConnectProxy {
 public:
  // Listens on a free port of 127.0.0.1 and serves on `ex` until Close.
  static boost::asio::awaitable<util::Result<std::shared_ptr<TestConnectProxy>>> Start(
      boost::asio::any_io_executor ex, std::string target);
  void Close();

  int port() const { return port_; }
  std::shared_ptr<tlsdial::ServerConfig> tls;  // an "https" proxy when set
  std::string target, refusal;
  std::string request;  // the last request head, "\r\n\r\n" included
  int requests = 0;

 private:
  boost::asio::awaitable<void> Serve();
  std::unique_ptr<util::Listener> listener_;
  int port_ = 0;
};

}  // namespace lxhttpproxy
