// An in-memory listener: Dial hands the server half of a fresh pipe pair to
// the next Accept and returns the client half, so an HTTP server and client
// can talk inside one process without a socket.
#pragma once

#include <deque>
#include <memory>
#include <string>

#include "util/conn.h"
#include "util/context.h"
#include "util/event.h"

namespace memnet {

inline constexpr size_t kPipeBufferSize = 256 << 10;

class Listener final : public util::Listener {
 public:
  Listener(boost::asio::any_io_executor executor, std::string address);
  ~Listener() override { Close().IgnoreError(); }

  // Connects to this listener. `network` must end in "tcp" and `address`
  // must be the listener's own; waits until the connection is accepted.
  boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dial(util::Context ctx, std::string network,
                                                                       std::string address);

  boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Accept() override;
  util::Error Close() override;
  std::string Addr() const override { return address_; }

 private:
  struct Offer {
    std::unique_ptr<util::Conn> server_half;
    bool taken = false;
    std::shared_ptr<util::Event> taken_event;
  };
  boost::asio::any_io_executor executor_;
  std::string address_;
  std::deque<std::shared_ptr<Offer>> offers_;
  util::Event offered_;
  util::Context closed_;
};

}  // namespace memnet
