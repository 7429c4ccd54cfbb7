// A STUN server on loopback for the magic socket's tests and benchmarks.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/stun/stun.h"

namespace magicsock::testing {

// Answers every binding request after `delay`, naming `mapped` as the
// client's address, or the client's own address when unset; remembers the
// port it was last asked from.
class LoopbackSTUN {
 public:
  LoopbackSTUN(boost::asio::io_context& io, std::optional<util::netip::AddrPort> mapped = std::nullopt,
               std::chrono::milliseconds delay = {})
      : sock_(io, udp::endpoint(boost::asio::ip::address_v4::loopback(), 0)), mapped_(mapped), delay_(delay) {
    boost::asio::co_spawn(io, Serve(), boost::asio::detached);
  }
  // Closing the socket makes the pending receive in Serve fail, which ends its loop. The
  // error_code form keeps the destructor from throwing.
  ~LoopbackSTUN() {
    boost::system::error_code ec;
    sock_.close(ec);
  }
  uint16_t Port() const { return sock_.local_endpoint().port(); }
  // The source port of the last well-formed binding request. It stays 0 until one arrives, and
  // packets that are not binding requests leave it unchanged.
  uint16_t askedFrom = 0;

 private:
  using udp = boost::asio::ip::udp;
  boost::asio::awaitable<void> Serve() {
    std::array<uint8_t, 1500> buf;
    for (;;) {
      udp::endpoint from;
      auto [ec, n] = co_await sock_.async_receive_from(boost::asio::buffer(buf), from,
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
      // Any receive error ends serving, including the one caused by closing the socket.
      if (ec) co_return;
      auto tx = stun::ParseBindingRequest(std::span(buf.data(), n));
      if (!tx) continue;
      askedFrom = from.port();
      const auto client =
          util::netip::AddrPort(util::netip::Addr::V4(from.address().to_v4().to_bytes()), from.port());
      // The response and its timer are shared pointers held by the wait handler, so they outlive
      // this iteration. The loop keeps receiving, so replies to several requests can be pending at
      // once.
      auto resp = std::make_shared<std::vector<uint8_t>>(stun::Response(*tx, mapped_.value_or(client)));
      auto t = std::make_shared<boost::asio::steady_timer>(sock_.get_executor(), delay_);
      t->async_wait([this, t, resp, from](boost::system::error_code ec) {
        // A failed send is dropped silently through the error_code overload.
        if (!ec && sock_.is_open()) sock_.send_to(boost::asio::buffer(*resp), from, 0, ec);
      });
    }
  }
  udp::socket sock_;
  std::optional<util::netip::AddrPort> mapped_;
  std::chrono::milliseconds delay_;
};

}  // namespace magicsock::testing
