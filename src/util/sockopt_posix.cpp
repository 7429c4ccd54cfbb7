/*
 * POSIX side of the socket options: UDP sockets need nothing, and listeners get SO_REUSEADDR.
 */
#include "util/sockopt.h"

namespace util {

void PrepareManyPeerUDPSocket(boost::asio::ip::udp::socket&) {}

boost::system::error_code PrepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  return ec;
}

}  // namespace util
