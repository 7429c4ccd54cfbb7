// The STUN server beside the relay: it answers binding requests on a UDP
// socket with the address and port each request came from, which is how a
// node behind NAT learns its public endpoint. Anything else is dropped
// without an answer and counted, so that garbage costs no more than reading it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "util/context.h"
#include "util/errors.h"
#include "util/netip/netip.h"

namespace controlserver {

namespace asio = boost::asio;

// The answer to one datagram from `from`: a binding success response to a
// binding request, nothing for anything else.
std::optional<std::vector<uint8_t>> AnswerSTUN(std::span<const uint8_t> datagram, const util::netip::AddrPort& from);

class STUNServer {
 public:
  struct Stats {
    uint64_t answered = 0;
    uint64_t dropped = 0;  // not a binding request, or the answer could not be sent
  };

  // Binds "HOST:PORT": HOST is an IP address, "localhost", or empty for every
  // address (IPv6 with IPv4 mapped in where the host has IPv6); PORT 0 picks a
  // free port.
  static util::Result<std::unique_ptr<STUNServer>> Listen(asio::any_io_executor executor, const std::string& addr);

  util::netip::AddrPort LocalAddr() const { return local_; }
  // Answers until `ctx` ends.
  asio::awaitable<void> Serve(util::Context ctx);
  // Safe from any thread.
  Stats GetStats() const { return {answered_.load(), dropped_.load()}; }

 private:
  explicit STUNServer(asio::ip::udp::socket socket);
  void Handle(std::span<const uint8_t> datagram, const asio::ip::udp::endpoint& from);

  asio::ip::udp::socket socket_;
  util::netip::AddrPort local_;
  std::atomic<uint64_t> answered_{0}, dropped_{0};
};

}  // namespace controlserver
