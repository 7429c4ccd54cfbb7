// The session keys of one completed handshake with their counters.
#pragma once

#include <cstdint>

#include "wireguard/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/messages.h"
#include "wireguard/noise.h"
#include "wireguard/replay.h"

namespace wireguard {

// Bundles the transport AEADs, send counter and replay filter of one session with the time it was
// created.
struct Keypair {
  Keypair(SessionKeys& keys, bool initiator, uint32_t local, uint32_t remote, Mono now)
      : send(keys.send, TransportAead::kSeal),
        receive(keys.receive, TransportAead::kOpen),
        created(now),
        is_initiator(initiator),
        local_index(local),
        remote_index(remote) {
    // The caller's SessionKeys are erased once both AEADs are built from them, so `keys` must not
    // be used afterwards.
    keys.Clear();
  }

  // If created is 0s, Expired becomes true at exactly 180s.
  bool Expired(Mono now) const { return now - created >= kRejectAfterTime; }
  // Sending also stops once the counter reaches kRejectAfterMessages, even before the time limit.
  bool CanSend(Mono now) const { return !Expired(now) && send_counter < kRejectAfterMessages; }

  TransportAead send;
  TransportAead receive;
  uint64_t send_counter = 0;  // the next nonce to use
  ReplayFilter replay;
  Mono created;
  bool is_initiator;
  uint32_t local_index;
  uint32_t remote_index;
};

}  // namespace wireguard
