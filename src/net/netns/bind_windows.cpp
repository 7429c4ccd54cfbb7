// IP_UNICAST_IF and IPV6_UNICAST_IF: the socket's unicast sends leave by
// that interface; what it receives is not restricted.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <boost/system/error_code.hpp>

#include "net/netns/netns.h"

namespace netns {

namespace {

std::string LastSocketError() {
  return boost::system::error_code(WSAGetLastError(), boost::system::system_category()).message();
}

}  // namespace

util::Error Bind(NativeSocket socket, const Binding& binding, const util::Logf&) {
  const SOCKET s = static_cast<SOCKET>(socket);
  if (binding.family == AF_INET) {
    // The IPv4 option takes the index in network byte order.
    const DWORD index = htonl(static_cast<DWORD>(binding.ifindex));
    if (setsockopt(s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index) != 0) {
      return util::Errorf("bindSocket4(%d): %s", binding.ifindex, LastSocketError());
    }
    return {};
  }
  const DWORD index = static_cast<DWORD>(binding.ifindex);
  if (setsockopt(s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index) != 0) {
    return util::Errorf("bindSocket6(%d): %s", binding.ifindex, LastSocketError());
  }
  return {};
}

}  // namespace netns
