// STUN datagrams from the network, read both as a node reads responses and
// as a server reads binding requests. Whatever parses must survive being
// written again: a response rebuilt from its parsed address reads back the
// same, and a request's transaction ID gives a request that parses.
#include <cstdint>
#include <span>

#include "net/stun/stun.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  const bool is = stun::Is(in);
  if (auto r = stun::ParseResponse(in)) {
    if (!is) __builtin_trap();
    auto again = stun::ParseResponse(stun::Response(r->tx, r->mapped));
    if (!again || again->tx != r->tx || again->mapped != r->mapped) __builtin_trap();
  }
  if (auto tx = stun::ParseBindingRequest(in)) {
    if (!is) __builtin_trap();
    auto again = stun::ParseBindingRequest(stun::Request(*tx));
    if (!again || *again != *tx) __builtin_trap();
  }
  return 0;
}
