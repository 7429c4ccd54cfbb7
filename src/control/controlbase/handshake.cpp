/*
 * Builds and checks both messages of the Noise handshake. The client's message carries e, es, s
 * encrypted and an ss tag; the server's carries e, ee and an se tag. ClientDeferred writes the
 * initiation and keeps the symmetric state in a ClientContinuation, whose ReadHeader must run
 * before Finish because Finish acts on the type that ReadHeader stored. RespondToInitiation
 * repeats the same hashes and DH mixes in the same order, so both sides end with equal hashes and
 * chaining keys. Split then yields two keys: the client sends with the first, and the server
 * receives with it.
 */
#include "control/controlbase/handshake.h"

#include <cstring>
#include <string_view>

#include "util/format.h"
#include "util/panic.h"

namespace controlbase {

namespace {

std::span<const uint8_t> AsBytes(std::string_view s) {
  // Views the string's bytes in place for MixHash, without copying.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Initialize, then mix in the prologue and the responder's static key.
SymmetricState StartState(uint16_t version, const key::MachinePublic& responder) {
  SymmetricState s;
  s.Initialize();
  // The version-bearing prologue is mixed in first. If the peers' versions differ, their hashes
  // diverge and the first decryption fails.
  s.MixHash(AsBytes(ProtocolVersionPrologue(version)));
  s.MixHash(responder.Raw());
  return s;
}

}  // namespace

util::Result<ClientHandshake> ClientDeferred(const key::MachinePrivate& machine, const key::MachinePublic& server,
                                             uint16_t version) {
  ClientHandshake hs;
  ClientContinuation& c = hs.continuation;
  c.state_ = StartState(version, server);
  c.machine_ = machine;
  c.server_ = server;
  c.version_ = version;

  uint8_t* msg = hs.initiation.data();
  // Layout: 2-byte version, type byte, 2-byte payload length, then the payload at fixed offsets.
  PutUint16(msg, version);
  msg[2] = kMsgTypeInitiation;
  PutUint16(msg + 3, kInitiationPayloadLen);

  c.ephemeral_ = key::NewMachine();
  const key::MachinePublic ephemeral_pub = c.ephemeral_.Public();
  std::memcpy(msg + kInitEphemeralOffset, ephemeral_pub.Raw().data(), 32);
  // The ephemeral key travels in the clear but is mixed into the hash, so tampering with it breaks
  // the later tags.
  c.state_.MixHash(ephemeral_pub.Raw());

  auto es = c.state_.MixDH(c.ephemeral_.UntypedBytes(), server.Raw());
  if (!es.ok()) return util::Errorf("computing es: %w", es.error());
  // Encrypts the client's 32-byte static key under the es-derived key, writing 32 bytes of
  // ciphertext and a 16-byte tag.
  c.state_.EncryptAndHash(*es, std::span(msg + kInitMachineKeyOffset, 32 + kTagSize), machine.Public().Raw());

  auto ss = c.state_.MixDH(machine.UntypedBytes(), server.Raw());
  if (!ss.ok()) return util::Errorf("computing ss: %w", ss.error());
  // An empty payload yields only a tag. It proves the client holds its static key, since ss needs
  // that private key.
  c.state_.EncryptAndHash(*ss, std::span(msg + kInitTagOffset, kTagSize), {});
  return hs;
}

util::Result<size_t> ClientContinuation::ReadHeader(std::span<const uint8_t, kHeaderLen> header) {
  // Any failed or finished exchange calls Finish on the state, so a second use of the continuation
  // panics here.
  if (state_.finished()) util::Panic("attempted to use symmetricState after Split was called");
  answer_type_ = header[0];
  const size_t length = GetUint16(&header[1]);
  switch (answer_type_) {
    case kMsgTypeResponse:
      // A response must have exactly the fixed payload length. An error message may have any
      // length, and the returned length tells the caller how many body bytes to read.
      if (length != kResponsePayloadLen) {
        state_.Finish();
        return util::Errorf("wrong length %d received for handshake response", length);
      }
      return length;
    case kMsgTypeError:
      return length;
    default:
      state_.Finish();
      return util::Errorf("unexpected response message type %d", int{answer_type_});
  }
}

util::Result<Channel> ClientContinuation::Finish(std::span<const uint8_t> body) {
  if (answer_type_ == kMsgTypeError) {
    // The state is finished before the server's text is returned, so the continuation cannot be
    // reused after a refusal.
    state_.Finish();
    return util::Errorf("server error: %q",
                        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  }
  auto result = FinishResponse(body);
  // The state is finished whether FinishResponse succeeded or not.
  state_.Finish();
  return result;
}

util::Result<Channel> ClientContinuation::FinishResponse(std::span<const uint8_t> body) {
  // Checked again because Finish may be given a body whose size differs from the header.
  if (answer_type_ != kMsgTypeResponse || body.size() != kResponsePayloadLen)
    return util::Errorf("wrong length %d received for handshake response", body.size());
  Key32 server_ephemeral;
  std::memcpy(server_ephemeral.data(), body.data(), 32);
  state_.MixHash(server_ephemeral);

  // ee: mixed into the chaining key; its cipher is not used.
  if (auto ee = state_.MixDH(ephemeral_.UntypedBytes(), server_ephemeral); !ee.ok())
    return util::Errorf("computing ee: %w", ee.error());
  auto se = state_.MixDH(machine_.UntypedBytes(), server_ephemeral);
  if (!se.ok()) return util::Errorf("computing se: %w", se.error());
  // Bytes 32..47 of the body are the server's tag over an empty payload; a wrong server or altered
  // bytes fail here.
  if (util::Error err = state_.DecryptAndHash(*se, {}, body.subspan(32, kTagSize)))
    return util::Errorf("decrypting payload: %w", err);

  // The hash is captured before Split, which ends the state.
  const Key32 hash = state_.h();
  auto [c1, c2] = state_.Split();
  // The client sends with the first key and receives with the second. Peer is the server key the
  // client started with.
  return Channel{TxState(c1), RxState(c2), version_, server_, hash};
}

util::Error CheckInitiationHeader(std::span<const uint8_t> init) {
  if (init.size() < kInitiationHeaderLen)
    return util::Errorf("handshake initiation of %d bytes, want %d", init.size(), kInitiationLen);
  if (init[2] != kMsgTypeInitiation)
    return util::Errorf("unexpected handshake message type %d, want %d", int{init[2]}, int{kMsgTypeInitiation});
  if (const size_t length = GetUint16(init.data() + 3); length != kInitiationPayloadLen)
    return util::Errorf("wrong length %d received for handshake initiation", length);
  return {};
}

util::Result<ServerHandshake> RespondToInitiation(std::span<const uint8_t> init, const key::MachinePrivate& server,
                                                  uint16_t min_version, uint16_t max_version) {
  if (util::Error err = CheckInitiationHeader(init)) return err;
  // The header check passes a longer buffer, so the exact full length is required here.
  if (init.size() != kInitiationLen) return util::Errorf("handshake initiation of %d bytes, want %d", init.size(), kInitiationLen);
  const uint16_t version = GetUint16(init.data());
  // Both bounds are inclusive. For example, min 149 refuses client 148 with "unsupported client
  // version 148".
  if (version < min_version || version > max_version) return util::Errorf("unsupported client version %d", version);

  const key::MachinePublic server_pub = server.Public();
  // The server's own public key plays the responder key the client mixed in, so both states start
  // equal.
  SymmetricState s = StartState(version, server_pub);

  Key32 client_ephemeral;
  std::memcpy(client_ephemeral.data(), init.data() + kInitEphemeralOffset, 32);
  s.MixHash(client_ephemeral);
  auto es = s.MixDH(server.UntypedBytes(), client_ephemeral);
  if (!es.ok()) return util::Errorf("computing es: %w", es.error());
  Key32 client_static;
  // Decrypts the client's static key. A client that used another server key fails authentication
  // here.
  if (util::Error err = s.DecryptAndHash(*es, client_static, init.subspan(kInitMachineKeyOffset, 32 + kTagSize)))
    return util::Errorf("decrypting machine key: %w", err);
  auto ss = s.MixDH(server.UntypedBytes(), client_static);
  if (!ss.ok()) return util::Errorf("computing ss: %w", ss.error());
  if (util::Error err = s.DecryptAndHash(*ss, {}, init.subspan(kInitTagOffset, kTagSize)))
    return util::Errorf("decrypting initiation tag: %w", err);

  // The version comes from the initiation. Keys, peer and hash are filled in after the response is
  // sealed.
  ServerHandshake hs{{}, Channel{TxState(Key32{}), RxState(Key32{}), version, {}, {}}};
  uint8_t* resp = hs.response.data();
  resp[0] = kMsgTypeResponse;
  PutUint16(resp + 1, kResponsePayloadLen);
  // A fresh ephemeral key is made for each response.
  const key::MachinePrivate ephemeral = key::NewMachine();
  const key::MachinePublic ephemeral_pub = ephemeral.Public();
  std::memcpy(resp + kRespEphemeralOffset, ephemeral_pub.Raw().data(), 32);
  s.MixHash(ephemeral_pub.Raw());
  if (auto ee = s.MixDH(ephemeral.UntypedBytes(), client_ephemeral); !ee.ok())
    return util::Errorf("computing ee: %w", ee.error());
  auto se = s.MixDH(ephemeral.UntypedBytes(), client_static);
  if (!se.ok()) return util::Errorf("computing se: %w", se.error());
  // An empty payload again, so the response body is just the ephemeral key and this tag.
  s.EncryptAndHash(*se, std::span(resp + kRespTagOffset, kTagSize), {});

  // Read before Split, as on the client, so both sides report the same handshake hash.
  hs.channel.handshake_hash = s.h();
  auto [c1, c2] = s.Split();
  // The client sends with the first key, so the server receives with it.
  hs.channel.tx = TxState(c2);
  hs.channel.rx = RxState(c1);
  hs.channel.peer = key::MachinePublicFromRaw32(client_static);
  return hs;
}

}  // namespace controlbase
