// The client of the node's local API: plain HTTP requests for the host
// "local-lanternixd.sock", sent over whatever the dial function connects to
// (the in-memory listener of the embedded node).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "ipn/ipnstate/ipnstate.h"
#include "ipn/notify.h"
#include "lxnet/node.h"
#include "util/conn.h"
#include "util/context.h"

namespace local {

namespace asio = boost::asio;

using DialFunc = std::function<asio::awaitable<util::Result<std::unique_ptr<util::Conn>>>(util::Context ctx)>;

// The kinds of refusal callers may test for with Is().
const util::Error& ErrAccessDenied();
const util::Error& ErrPreconditionsFailed();

// A stream of notifications from the backend.
class IPNBusWatcher {
 public:
  IPNBusWatcher(std::unique_ptr<util::Conn> conn, boost::beast::flat_buffer buffered);
  ~IPNBusWatcher() { Close(); }
  // The next notification; the context's error once it has ended.
  asio::awaitable<util::Result<ipn::Notify>> Next(util::Context ctx);
  void Close();

 private:
  std::unique_ptr<util::Conn> conn_;
  std::string pending_;  // body bytes after the last complete line
  std::string chunked_;  // raw chunked bytes not yet decoded
};

class Client final : public lxnet::StatusClient {
 public:
  explicit Client(DialFunc dial) : dial_(std::move(dial)) {}

  asio::awaitable<util::Result<ipnstate::Status>> Status(util::Context ctx) override;
  asio::awaitable<util::Result<ipnstate::Status>> StatusWithoutPeers(util::Context ctx);
  asio::awaitable<util::Result<std::unique_ptr<IPNBusWatcher>>> WatchIPNBus(util::Context ctx,
                                                                           ipn::NotifyWatchOpt mask);
  // Replaces the forwarding configuration; `etag` goes in "If-Match".
  asio::awaitable<util::Error> SetServeConfig(util::Context ctx, std::string json, std::string etag);

 private:
  struct Reply {
    int status = 0;
    std::string reason;
    std::string body;
  };
  asio::awaitable<util::Result<Reply>> Send(util::Context ctx, std::string method, std::string path,
                                            std::string body, std::string if_match);
  asio::awaitable<util::Result<ipnstate::Status>> GetStatus(util::Context ctx, std::string path);
  DialFunc dial_;
};

}  // namespace local
