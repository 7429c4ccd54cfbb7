/*
 * Leaves the socket as it is; only the Windows build changes it.
 */
#include "util/udpsock.h"

namespace util {

void PrepareManyPeerUDPSocket(boost::asio::ip::udp::socket&) {}

}  // namespace util
