// A DNS server for tests on 127.0.0.1: one UDP socket and one TCP listener
// on the same port, answering each query with what the test's handler
// returns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/dns/dnsmessage/dnsmessage.h"
#include "util/netip/netip.h"

namespace resolver::testing {

using Bytes = std::vector<uint8_t>;

class Upstream : public std::enable_shared_from_this<Upstream> {
 public:
  // The datagrams to send for a query over UDP (any number, in order), or
  // the one answer over TCP (none: the connection is closed).
  using Handler = std::function<std::vector<Bytes>(const Bytes& query, bool tcp)>;

  static std::shared_ptr<Upstream> Start(boost::asio::io_context& io, Handler handler);
  util::netip::AddrPort Addr() const { return addr_; }
  void Close();

  int udp_queries = 0;
  int tcp_queries = 0;

 private:
  Upstream(boost::asio::io_context& io, Handler handler);
  void ServeUDP();
  void ServeTCP();

  boost::asio::ip::udp::socket udp_;
  boost::asio::ip::tcp::acceptor tcp_;
  Handler handler_;
  util::netip::AddrPort addr_;
};

// A query for `name` and `type` with ID `id`, with an OPT record of
// `edns_size` when it is not zero.
Bytes MakeQuery(const std::string& name, uint16_t type, uint16_t id = 0x1234, uint16_t edns_size = 0);
// An answer to `query` with `count` A records 10.0.x.y for its name.
Bytes AnswerA(const Bytes& query, int count, uint8_t rcode = 0, bool truncated = false);
// The same answer with another ID.
Bytes WithID(Bytes msg, uint16_t id);

}  // namespace resolver::testing
