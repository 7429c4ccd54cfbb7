// A client's first message on the control channel: the handshake
// initiation, checked and answered (or refused) by a server key.
#include <cstdint>
#include <span>

#include "control/controlbase/handshake.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const key::MachinePrivate server = key::NewMachine();
  const std::span<const uint8_t> bytes(data, size);
  if (!controlbase::CheckInitiationHeader(bytes)) (void)controlbase::RespondToInitiation(bytes, server);
  return 0;
}
