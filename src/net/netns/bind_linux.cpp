// SO_BINDTOIFINDEX: the socket sends and receives by that interface alone.
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "net/netns/netns.h"

namespace netns {

util::Error Bind(NativeSocket socket, const Binding& binding, const util::Logf& logf) {
  const int index = binding.ifindex;
  if (setsockopt(socket, SOL_SOCKET, SO_BINDTOIFINDEX, &index, sizeof index) == 0) return {};
  const int err = errno;
  if (err == EPERM) {
    // Binding takes CAP_NET_RAW. Without it the socket still follows the
    // routing table, which here never leads into the mesh: go on unbound.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      logf("netns: binding sockets to interfaces needs CAP_NET_RAW; sockets follow the routing table");
    }
    return {};
  }
  return util::Errorf("bindSocket%d(%d): %s", binding.family == AF_INET ? 4 : 6, index, std::strerror(err));
}

}  // namespace netns
