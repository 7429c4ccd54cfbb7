// Bytes from a relay: cut into frames by their headers, each decoded as the
// client decodes what a relay sends after the handshake, and the first read
// as the greeting and as sealed client information (what a relay opens).
#include <algorithm>
#include <cstdint>
#include <span>

#include "zeze/frame.h"

namespace {

struct Keys {
  key::NodePrivate client = key::NewNode(), server = key::NewNode();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Keys keys;
  std::span<const uint8_t> rest(data, size);
  for (bool first = true; rest.size() >= zeze::kFrameHeaderLen; first = false) {
    const zeze::FrameHeader h = zeze::ParseFrameHeader(rest.first<zeze::kFrameHeaderLen>());
    rest = rest.subspan(zeze::kFrameHeaderLen);
    const auto payload = rest.first(std::min<size_t>(h.length, rest.size()));
    rest = rest.subspan(payload.size());
    if (first) {
      (void)zeze::ParseServerKey(h.type, payload);
      (void)zeze::OpenClientInfo(keys.server, payload);
    }
    (void)zeze::DecodeServerFrame(h.type, payload, keys.client, keys.server.Public(), util::Logf());
  }
  return 0;
}
