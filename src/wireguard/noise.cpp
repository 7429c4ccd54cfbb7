/*
 * Implements the initiation and response messages of the Noise IKpsk2 handshake. Each step folds
 * public values into a running hash and Diffie-Hellman results into a chaining key. The initiator
 * calls CreateInitiation and later ConsumeResponse on the same Handshake. The responder calls
 * ConsumeInitiation, takes the handshake it returns, and passes that to CreateResponse, which
 * requires state kInitiationConsumed. Both sides mix the same values in the same order, so their
 * hash and chaining key agree and the final Kdf2 gives each side the other's send key as its
 * receive key. Temporary secrets are wiped with SecureZero.
 */
#include "wireguard/noise.h"

#include <cstring>

namespace wireguard {
namespace {

// HASH("Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s"): the initial chaining key.
constexpr char kConstruction[] = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
// HASH(initial chaining key || protocol identifier): the protocol fixes the
// identifier, so its hash is a constant of the protocol as well.
constexpr Hash kInitialHash = {0x22, 0x11, 0xb3, 0x61, 0x08, 0x1a, 0xc5, 0x66, 0x69, 0x12, 0x43,
                               0xdb, 0x45, 0x8a, 0xd5, 0x32, 0x2d, 0x9c, 0x6c, 0x66, 0x22, 0x93,
                               0xe8, 0xb7, 0x0e, 0xe1, 0x9c, 0x65, 0xba, 0x07, 0x9e, 0xf3};

// The name is hashed without its terminating NUL (hence the -1), once on first use, and the result
// is cached in a function-local static.
const Hash& InitialChainingKey() {
  static const Hash ck = Blake2s({Bytes(reinterpret_cast<const uint8_t*>(kConstruction),
                                        sizeof(kConstruction) - 1)});
  return ck;
}

// The new hash is Blake2s over the old hash followed by the data.
void MixHash(Hash& h, Bytes data) { h = Blake2s({h, data}); }

void MixKey(Hash& ck, Bytes data) { ck = Kdf1(ck, data); }

// Mixes DH(priv, pub) into the chaining key and, when `key` is given, derives
// the next message key with it. False on an unusable public key.
bool MixDh(Hash& ck, const Key& priv, const Key& pub, Key* key) {
  // SharedSecret gives nothing for an unusable public key. This is checked before ck is touched,
  // so on failure ck is unchanged.
  auto secret = SharedSecret(priv, pub);
  if (!secret) return false;
  // With `key`, Kdf2 yields both the next chaining key and a message key from the same secret.
  // Without it, only the chaining key advances.
  if (key) {
    Hash next_ck;
    Kdf2(ck, *secret, next_ck, *key);
    ck = next_ck;
  } else {
    MixKey(ck, *secret);
  }
  SecureZero(*secret);
  return true;
}

// The hash and chaining key both sides start from for a given responder.
void InitialState(const Key& responder_static, Hash& h, Hash& ck) {
  // Both sides start from the responder's static public key. An initiation therefore only opens
  // for the responder it was built for.
  ck = InitialChainingKey();
  h = kInitialHash;
  MixHash(h, responder_static);
}

std::span<const uint8_t> At(std::span<const uint8_t> msg, size_t offset, size_t len) {
  return msg.subspan(offset, len);
}

}  // namespace

void Handshake::Clear() {
  SecureZero(hash);
  SecureZero(chaining_key);
  SecureZero(local_ephemeral);
  SecureZero(remote_ephemeral);
  local_index = remote_index = 0;
  state = HandshakeState::kZeroed;
}

void SessionKeys::Clear() {
  SecureZero(send);
  SecureZero(receive);
}

bool CreateInitiation(const StaticIdentity& self, const Key& peer_static, uint32_t local_index,
                      util::Time wall, Handshake& hs, std::span<uint8_t> out) {
  // Clearing first keeps leftovers from an earlier attempt out of the new hash.
  hs.Clear();
  InitialState(peer_static, hs.hash, hs.chaining_key);
  // The whole message is zeroed, including the MAC fields that the cookie layer fills later.
  std::memset(out.data(), 0, kInitiationSize);
  StoreLE32(out.data(), kMessageInitiation);
  StoreLE32(out.data() + kInitiationSenderOffset, local_index);

  // A fresh ephemeral key is made for every initiation. Its public half goes on the wire and into
  // both the chaining key and the hash.
  hs.local_ephemeral = GeneratePrivateKey();
  Key ephemeral_public = PublicKeyOf(hs.local_ephemeral);
  std::memcpy(out.data() + kInitiationEphemeralOffset, ephemeral_public.data(), 32);
  MixKey(hs.chaining_key, ephemeral_public);
  MixHash(hs.hash, ephemeral_public);

  Key key;
  // The ephemeral-static DH yields the key that seals our static public key. Each derived key
  // seals exactly once, so nonce 0 is enough.
  bool ok = MixDh(hs.chaining_key, hs.local_ephemeral, peer_static, &key);
  if (ok) {
    auto sealed = out.subspan(kInitiationStaticOffset, 32 + kAeadTagSize);
    AeadSeal(key, 0, self.public_key, hs.hash, sealed);
    MixHash(hs.hash, sealed);
    // The static-static DH yields the key for the timestamp.
    ok = MixDh(hs.chaining_key, self.private_key, peer_static, &key);
  }
  if (ok) {
    Timestamp ts = Tai64n(wall);
    auto sealed = out.subspan(kInitiationTimestampOffset, ts.size() + kAeadTagSize);
    // The current hash is the associated data, which binds the timestamp to everything sent before
    // it.
    AeadSeal(key, 0, ts, hs.hash, sealed);
    MixHash(hs.hash, sealed);
  }
  SecureZero(key);
  // A failure at either DH throws away the partial state.
  if (!ok) {
    hs.Clear();
    return false;
  }
  hs.local_index = local_index;
  hs.state = HandshakeState::kInitiationCreated;
  return true;
}

std::optional<ConsumedInitiation> ConsumeInitiation(const StaticIdentity& self,
                                                    std::span<const uint8_t> msg) {
  // Size and type are checked exactly before any crypto work.
  if (msg.size() != kInitiationSize || LoadLE32(msg.data()) != kMessageInitiation) return std::nullopt;
  ConsumedInitiation result;
  Handshake& hs = result.handshake;
  InitialState(self.public_key, hs.hash, hs.chaining_key);
  std::memcpy(hs.remote_ephemeral.data(), msg.data() + kInitiationEphemeralOffset, 32);
  MixKey(hs.chaining_key, hs.remote_ephemeral);
  MixHash(hs.hash, hs.remote_ephemeral);

  Key key;
  bool ok = MixDh(hs.chaining_key, self.private_key, hs.remote_ephemeral, &key);
  if (ok) {
    auto sealed = At(msg, kInitiationStaticOffset, 32 + kAeadTagSize);
    // The sender's static key is decrypted into result.peer_static, and only a successful open
    // advances the hash.
    ok = AeadOpen(key, 0, sealed, hs.hash, result.peer_static);
    if (ok) MixHash(hs.hash, sealed);
  }
  // The second DH uses the static key just decrypted. So the timestamp opens only if that key
  // matches the sender's private key.
  if (ok) ok = MixDh(hs.chaining_key, self.private_key, result.peer_static, &key);
  if (ok) {
    auto sealed = At(msg, kInitiationTimestampOffset, result.timestamp.size() + kAeadTagSize);
    ok = AeadOpen(key, 0, sealed, hs.hash, result.timestamp);
    if (ok) MixHash(hs.hash, sealed);
  }
  SecureZero(key);
  if (!ok) {
    hs.Clear();
    return std::nullopt;
  }
  // The sender index is read only after everything has verified.
  hs.remote_index = LoadLE32(msg.data() + kInitiationSenderOffset);
  hs.state = HandshakeState::kInitiationConsumed;
  return result;
}

std::optional<SessionKeys> CreateResponse(const Key& peer_static,
                                          const Key& preshared_key, uint32_t local_index,
                                          Handshake& hs, std::span<uint8_t> out) {
  // Works only once per consumed initiation, because success moves the state to kResponseCreated.
  if (hs.state != HandshakeState::kInitiationConsumed) return std::nullopt;
  std::memset(out.data(), 0, kResponseSize);
  StoreLE32(out.data(), kMessageResponse);
  StoreLE32(out.data() + kResponseSenderOffset, local_index);
  StoreLE32(out.data() + kResponseReceiverOffset, hs.remote_index);

  hs.local_ephemeral = GeneratePrivateKey();
  Key ephemeral_public = PublicKeyOf(hs.local_ephemeral);
  std::memcpy(out.data() + kResponseEphemeralOffset, ephemeral_public.data(), 32);
  MixKey(hs.chaining_key, ephemeral_public);
  MixHash(hs.hash, ephemeral_public);
  // The ephemeral-ephemeral and ephemeral-static DHs advance only the chaining key. The one sealed
  // field waits for the preshared key.
  if (!MixDh(hs.chaining_key, hs.local_ephemeral, hs.remote_ephemeral, nullptr) ||
      !MixDh(hs.chaining_key, hs.local_ephemeral, peer_static, nullptr)) {
    hs.Clear();
    return std::nullopt;
  }
  Hash tau, key;
  // Kdf3 mixes in the preshared key. Tau goes into the hash, and the key seals an empty payload,
  // so the field is only a 16-byte tag.
  Kdf3(hs.chaining_key, preshared_key, hs.chaining_key, tau, key);
  MixHash(hs.hash, tau);
  auto sealed = out.subspan(kResponseEmptyOffset, kAeadTagSize);
  AeadSeal(key, 0, {}, hs.hash, sealed);
  MixHash(hs.hash, sealed);
  SecureZero(tau);
  SecureZero(key);

  SessionKeys keys;
  // The responder takes the first output as receive and the second as send. ConsumeResponse takes
  // them the other way round, so the two sides mirror.
  Kdf2(hs.chaining_key, {}, keys.receive, keys.send);
  hs.local_index = local_index;
  hs.state = HandshakeState::kResponseCreated;
  return keys;
}

std::optional<SessionKeys> ConsumeResponse(const StaticIdentity& self, const Key& preshared_key,
                                           Handshake& hs,
                                           std::span<const uint8_t> msg) {
  // The receiver index must equal our local index, which rejects responses meant for another
  // handshake.
  if (msg.size() != kResponseSize || LoadLE32(msg.data()) != kMessageResponse ||
      hs.state != HandshakeState::kInitiationCreated ||
      LoadLE32(msg.data() + kResponseReceiverOffset) != hs.local_index) {
    return std::nullopt;
  }
  // Work on copies so that a forged response leaves the handshake intact.
  Hash h = hs.hash, ck = hs.chaining_key;
  Key remote_ephemeral;
  std::memcpy(remote_ephemeral.data(), msg.data() + kResponseEphemeralOffset, 32);
  MixKey(ck, remote_ephemeral);
  MixHash(h, remote_ephemeral);
  // These are the initiator's mirror of the responder's DHs: our ephemeral with theirs, then our
  // static with their ephemeral.
  bool ok = MixDh(ck, hs.local_ephemeral, remote_ephemeral, nullptr) &&
            MixDh(ck, self.private_key, remote_ephemeral, nullptr);
  if (ok) {
    Hash tau, key;
    Kdf3(ck, preshared_key, ck, tau, key);
    MixHash(h, tau);
    auto sealed = At(msg, kResponseEmptyOffset, kAeadTagSize);
    std::array<uint8_t, 0> empty;
    // The plaintext is empty, so only the tag checks the preshared key and the whole transcript.
    ok = AeadOpen(key, 0, sealed, h, empty);
    MixHash(h, sealed);
    SecureZero(tau);
    SecureZero(key);
  }
  if (!ok) {
    SecureZero(h);
    SecureZero(ck);
    return std::nullopt;
  }
  SessionKeys keys;
  Kdf2(ck, {}, keys.send, keys.receive);
  SecureZero(h);
  SecureZero(ck);
  // `hs` is written only after full verification.
  hs.remote_index = LoadLE32(msg.data() + kResponseSenderOffset);
  hs.remote_ephemeral = remote_ephemeral;
  return keys;
}

}  // namespace wireguard
