// ICMP echo for the network check's fallback: one socket, requests with our
// identifier and an increasing sequence number, and replies matched on both
// and on their data. Unprivileged "ping" datagram sockets are used where the
// system allows them, raw ICMP sockets otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/netcheck/report.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/netip/netip.h"

namespace netcheck {

// Neither kind of ICMP socket may be opened by this process.
const util::Error& ErrPermission();

class Pinger : public std::enable_shared_from_this<Pinger> {
 public:
  static util::Result<std::shared_ptr<Pinger>> Open(boost::asio::any_io_executor executor);
  ~Pinger();
  // Sends one IPv4 echo request carrying `data`; the round-trip time of the
  // matching reply, or an error when none came before `ctx` ended.
  boost::asio::awaitable<util::Result<Duration>> Send(util::Context ctx, util::netip::Addr dst,
                                                      std::span<const uint8_t> data);

  struct impl;

 private:
  explicit Pinger(std::unique_ptr<impl> p);
  std::unique_ptr<impl> impl_;
};

// An echo request (type 8) with identifier, sequence number and data, its
// checksum filled in.
std::vector<uint8_t> EchoRequest(uint16_t id, uint16_t seq, std::span<const uint8_t> data);
// Whether `msg` (starting at the ICMP header) is an echo reply (type 0) with
// that sequence number and data; `id` is checked unless it is negative (the
// kernel owns the identifier of a datagram socket).
bool IsEchoReply(std::span<const uint8_t> msg, int id, uint16_t seq, std::span<const uint8_t> data);

}  // namespace netcheck
