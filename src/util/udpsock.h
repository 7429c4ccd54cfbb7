// UDP sockets that serve many peers at once.
#pragma once

#include <boost/asio/ip/udp.hpp>

namespace util {

// Prepares an open UDP socket that talks to many peers: on Windows an ICMP
// "port unreachable" from one peer would otherwise fail the socket's next
// receive with a connection reset (SIO_UDP_CONNRESET turns that off);
// elsewhere there is nothing to do.
void PrepareManyPeerUDPSocket(boost::asio::ip::udp::socket& socket);

}  // namespace util
