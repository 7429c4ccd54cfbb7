#include "util/sockopt.h"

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

boost::system::error_code PrepareListener(boost::asio::ip::tcp::acceptor& acceptor) {
  boost::system::error_code ec;
  acceptor.set_option(boost::asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
  return ec;
}

}  // namespace util
