// The node's local API: a small HTTP interface to the backend, served here
// on in-memory connections only. This program uses three endpoints: the
// status, a stream of the backend's notifications, and replacing the
// forwarding configuration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ipn/ipnstate/ipnstate.h"
#include "ipn/notify.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/logger.h"

namespace localapi {

namespace asio = boost::asio;

inline constexpr const char* kLocalHost = "local-lanternixd.sock";

// What the handler asks of the backend.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual ipnstate::Status Status(bool with_peers) = 0;
  // Calls `fn` with each notification for `mask` until it returns false or
  // `ctx` ends.
  virtual asio::awaitable<void> WatchNotifications(
      util::Context ctx, ipn::NotifyWatchOpt mask,
      std::function<asio::awaitable<bool>(const ipn::Notify&)> fn) = 0;
  // Stores a forwarding configuration given as JSON; a non-empty `if_match`
  // must equal the current configuration's entity tag (else an error that
  // Is(ErrPreconditionFailed())).
  virtual util::Error SetServeConfig(const std::string& json, const std::string& if_match) = 0;
};

const util::Error& ErrPreconditionFailed();

struct Options {
  localapi::Backend* Backend = nullptr;
  bool PermitRead = false;
  bool PermitWrite = false;
  std::string RequiredPassword;  // none when empty
  std::string Version;           // the program's long version
  util::Logf Logf;
};

class Handler {
 public:
  explicit Handler(Options opts) : opts_(std::make_shared<const Options>(std::move(opts))) {}
  // Answers HTTP/1.1 requests on `conn` until it closes or `ctx` ends.
  asio::awaitable<void> ServeConn(util::Context ctx, std::unique_ptr<util::Conn> conn);
  // Accepts and serves connections until the listener closes.
  asio::awaitable<util::Error> Serve(util::Context ctx, util::Listener& listener);

 private:
  std::shared_ptr<const Options> opts_;
};

}  // namespace localapi
