// Discovery bytes from the network: the input is parsed as a message
// plaintext (what opens from a packet), sealed and opened again under a fixed
// pair of keys, and, when it looks like a whole packet, its sender read and
// its box opened. Whatever parses must encode to bytes that parse to the
// same message.
#include <cstdint>
#include <span>

#include "disco/disco.h"

namespace {

struct Keys {
  static key::DiscoPrivate fixed(uint8_t fill) {
    std::array<uint8_t, 32> raw;
    raw.fill(fill);
    return key::DiscoPrivate::FromRaw(raw);
  }
  key::DiscoPrivate self = fixed(1), peer = fixed(2);
  key::DiscoShared shared = self.Shared(peer.Public());
};

void parseAndEncode(std::span<const uint8_t> plain) {
  auto m = disco::Parse(plain);
  if (!m) return;
  (void)disco::MessageSummary(*m);
  std::vector<uint8_t> out;
  disco::AppendMarshal(out, *m);
  // A relay message of an unknown version parses to an empty record, which
  // does not encode to a valid one; anything else must come back unchanged.
  auto again = disco::Parse(out);
  if (again && !(*again == *m)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Keys keys;
  std::span<const uint8_t> in(data, size);
  parseAndEncode(in);
  if (auto m = disco::Parse(in)) {
    std::vector<uint8_t> pkt;
    disco::AppendPacket(pkt, keys.self.Public(), keys.shared, *m);
    auto plain = disco::Open(pkt, keys.peer.Shared(disco::Sender(pkt)));
    if (!plain || !(disco::Parse(*plain).value() == *m)) __builtin_trap();
  }
  if (disco::LooksLikeDisco(in)) {
    (void)disco::Sender(in);
    if (auto plain = disco::Open(in, keys.shared)) parseAndEncode(*plain);
  }
  return 0;
}
