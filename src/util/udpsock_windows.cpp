#include "util/udpsock.h"

#include <winsock2.h>
#include <mswsock.h>

namespace util {

void PrepareManyPeerUDPSocket(boost::asio::ip::udp::socket& socket) {
  BOOL report = FALSE;
  DWORD returned = 0;
  // Best effort: without it a reset only costs one failed receive, which the
  // receive loop retries.
  WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr,
           nullptr);
}

}  // namespace util
