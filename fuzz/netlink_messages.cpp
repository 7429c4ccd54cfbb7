// Datagrams from the kernel's routing socket, read as the link monitor reads
// them: split into messages, each decoded as a link, an address or a route.
// Whatever the bytes, the parse ends with a value or an error; a decoded
// message never reaches past the datagram.
#include <cstdint>
#include <span>

#include "net/netmon/netlink.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace netmon::netlink;
  auto msgs = SplitMessages(std::span<const uint8_t>(data, size));
  if (!msgs) return 0;
  for (const auto& m : *msgs) {
    if (m.body.data() < data || m.body.data() + m.body.size() > data + size) __builtin_trap();
    ParseLink(m.body).error().IgnoreError();
    if (auto a = ParseAddress(m.body); a && a->prefix.bits() > a->prefix.addr().BitLen()) __builtin_trap();
    ParseRoute(m.body).error().IgnoreError();
    ParseErrorCode(m.body).error().IgnoreError();
  }
  return 0;
}
