// An established control channel over any connection: every write is cut
// into sealed frames, reads hand back the plaintext of the frames received.
// One reader and one writer may be active at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control/controlbase/handshake.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"

namespace controlbase {

namespace asio = boost::asio;

// Bytes moved and the error that stopped the operation, if any: a write can
// fail after some frames went out.
struct IOResult {
  size_t n = 0;
  util::Error err;
};

class Conn final : public util::Conn {
 public:
  Conn(std::unique_ptr<util::Conn> conn, Channel channel);

  // Reads at least one byte of plaintext (unless `out` is empty).
  asio::awaitable<IOResult> Read(std::span<uint8_t> out);
  // Writes all of `data`, in frames of at most 4077 plaintext bytes. After
  // a failed write every later one fails with the same error.
  asio::awaitable<IOResult> Write(std::span<const uint8_t> data);

  executor_type get_executor() override { return conn_->get_executor(); }
  util::Error CloseWrite() override { return conn_->CloseWrite(); }
  // Closes the underlying connection and discards both ciphers.
  util::Error Close() override;
  std::string RemoteAddr() const override { return conn_->RemoteAddr(); }
  std::string LocalAddr() const override { return conn_->LocalAddr(); }

  uint16_t ProtocolVersion() const { return version_; }
  // The other side's static machine key.
  const key::MachinePublic& Peer() const { return peer_; }
  const Key32& HandshakeHash() const { return handshake_hash_; }

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override;
  void StartWrite(asio::const_buffer buffer, Handler handler) override;

 private:
  std::unique_ptr<util::Conn> conn_;
  TxState tx_;
  RxState rx_;
  uint16_t version_;
  key::MachinePublic peer_;
  Key32 handshake_hash_;
};

// Completes the client's handshake: reads the server's answer from `conn`
// and returns the channel over it. The read ends when `ctx` does. On failure
// the connection is closed.
asio::awaitable<util::Result<std::unique_ptr<Conn>>> ContinueClientHandshake(ClientContinuation continuation,
                                                                            util::Context ctx,
                                                                            std::unique_ptr<util::Conn> conn);

// The server's side: reads the initiation from `conn` unless it arrived
// another way, answers it and returns the channel. A refused initiation
// (see RespondToInitiation) is answered with an error message and the
// connection closed.
asio::awaitable<util::Result<std::unique_ptr<Conn>>> Server(util::Context ctx, std::unique_ptr<util::Conn> conn,
                                                           const key::MachinePrivate& server_key,
                                                           std::optional<InitiationMessage> initiation = {},
                                                           uint16_t min_version = 0, uint16_t max_version = UINT16_MAX);

// The error code an IOResult's error reports through the stream interface.
boost::system::error_code ErrorCode(const util::Error& err);

}  // namespace controlbase
