// Socket options on which the platforms differ.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

namespace util {

// Prepares an open UDP socket that talks to many peers: on Windows an ICMP
// "port unreachable" from one peer would otherwise fail the socket's next
// receive with a connection reset (SIO_UDP_CONNRESET turns that off);
// elsewhere there is nothing to do.
void PrepareManyPeerUDPSocket(boost::asio::ip::udp::socket& socket);

// Prepares an open acceptor before it binds so that its port is its own
// while it listens and free again at once when it closes. On Unix that is
// SO_REUSEADDR (connections of an earlier run in TIME_WAIT do not block the
// port). On Windows SO_REUSEADDR would instead let another socket bind the
// same port and take connections, so there it is SO_EXCLUSIVEADDRUSE.
boost::system::error_code PrepareListener(boost::asio::ip::tcp::acceptor& acceptor);

}  // namespace util
