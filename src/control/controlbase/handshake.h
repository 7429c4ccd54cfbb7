// The Noise IK handshake of the control connection, without I/O. The client
// side is split in two: ClientDeferred builds the initiation (which can travel
// inside an HTTP upgrade request) and the continuation reads the server's
// answer on whatever stream the upgrade gives. The server side answers an
// initiation with a response.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "control/controlbase/messages.h"
#include "control/controlbase/symmetric_state.h"
#include "control/controlbase/transport.h"
#include "types/key/machine.h"
#include "util/errors.h"

namespace controlbase {

// The outcome of a handshake: both directions of the channel and what was
// agreed.
struct Channel {
  TxState tx;
  RxState rx;
  uint16_t version = 0;
  key::MachinePublic peer;  // the other side's static key
  Key32 handshake_hash{};
};

struct ClientHandshake;
class ClientContinuation;

// Builds the 101-byte initiation for `server` and the continuation that
// completes the handshake.
util::Result<ClientHandshake> ClientDeferred(const key::MachinePrivate& machine, const key::MachinePublic& server,
                                             uint16_t version);

// The client's half of the handshake that waits for the server's answer.
// It is used once; afterwards its state is finished whatever the outcome.
class ClientContinuation {
 public:
  // The 3-byte header of the server's answer: how many bytes follow it.
  util::Result<size_t> ReadHeader(std::span<const uint8_t, kHeaderLen> header);
  // The bytes after the header: the established channel, or the error the
  // answer carries. Marks the state finished.
  util::Result<Channel> Finish(std::span<const uint8_t> body);
  // Marks the state finished without an answer (the stream failed).
  void Abandon() { state_.Finish(); }

 private:
  friend struct ClientHandshake;
  friend util::Result<ClientHandshake> ClientDeferred(const key::MachinePrivate&, const key::MachinePublic&,
                                                      uint16_t);
  ClientContinuation() = default;
  util::Result<Channel> FinishResponse(std::span<const uint8_t> body);

  SymmetricState state_;
  key::MachinePrivate ephemeral_;
  key::MachinePrivate machine_;
  key::MachinePublic server_;
  uint16_t version_ = 0;
  uint8_t answer_type_ = 0;
};

struct ClientHandshake {
  InitiationMessage initiation{};
  ClientContinuation continuation;
};

struct ServerHandshake {
  ResponseMessage response{};
  Channel channel;  // channel.peer is the client's machine key
};

// Checks the first 5 bytes of an initiation (type and length).
util::Error CheckInitiationHeader(std::span<const uint8_t> initiation);

// Answers a client's initiation with this server's machine key. Versions
// below `min_version` or above `max_version` are refused.
util::Result<ServerHandshake> RespondToInitiation(std::span<const uint8_t> initiation,
                                                  const key::MachinePrivate& server, uint16_t min_version = 0,
                                                  uint16_t max_version = UINT16_MAX);

}  // namespace controlbase
