// The Noise_IKpsk2 handshake of the protocol as pure functions over a
// per-peer handshake record. Message buffers are filled or read in their wire
// layout; the two MACs at the end are the cookie layer's business.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "wireguard/crypto.h"
#include "wireguard/key.h"
#include "wireguard/messages.h"
#include "wireguard/tai64n.h"

namespace wireguard {

struct StaticIdentity {
  Key private_key{};
  Key public_key{};
};

enum class HandshakeState { kZeroed, kInitiationCreated, kInitiationConsumed, kResponseCreated };

// The in-flight state of one handshake with one peer.
struct Handshake {
  HandshakeState state = HandshakeState::kZeroed;
  Hash hash{};
  Hash chaining_key{};
  Key local_ephemeral{};  // private
  Key remote_ephemeral{};
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  // Erases every secret and returns to kZeroed.
  void Clear();
};

// What an initiation reveals once decrypted: the sender's identity and the
// state a response continues from. Nothing is committed to a peer yet.
struct ConsumedInitiation {
  Key peer_static{};
  Timestamp timestamp{};
  Handshake handshake;
};

// Session keys from a finished handshake.
struct SessionKeys {
  Key send{};
  Key receive{};
  void Clear();
};

// Fills `out` (kInitiationSize bytes) except its MACs and moves `hs` to
// kInitiationCreated. False when the peer key is unusable.
bool CreateInitiation(const StaticIdentity& self, const Key& peer_static, uint32_t local_index,
                      util::Time wall, Handshake& hs, std::span<uint8_t> out);
std::optional<ConsumedInitiation> ConsumeInitiation(const StaticIdentity& self,
                                                    std::span<const uint8_t> msg);
// Fills `out` (kResponseSize bytes) except its MACs from a handshake in
// kInitiationConsumed, and gives the responder's session keys.
std::optional<SessionKeys> CreateResponse(const Key& peer_static,
                                          const Key& preshared_key, uint32_t local_index,
                                          Handshake& hs, std::span<uint8_t> out);
// Reads a response to our initiation in `hs` and gives the initiator's
// session keys; `hs` is left untouched when the response does not verify.
std::optional<SessionKeys> ConsumeResponse(const StaticIdentity& self, const Key& preshared_key,
                                           Handshake& hs,
                                           std::span<const uint8_t> msg);

}  // namespace wireguard
