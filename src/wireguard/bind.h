// The UDP side of the device. The bind owns the sockets (or whatever carries
// datagrams); the device hands it sealed datagrams through Send and is given
// received ones by calls to Device::Receive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "wireguard/key.h"

namespace wireguard {

// Where a peer is reached; opaque to the device.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual std::string DstToString() const = 0;
  // A stable byte form of the address; cookies are bound to it.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  virtual void ClearSrc() {}
  // Told when a handshake initiation from this source decrypted to `peer`.
  virtual void InitiationMessagePublicKey(const Key& peer) { (void)peer; }
  // Told when a packet from this source authenticated as coming from `peer`.
  virtual void FromPeer(const Key& peer) { (void)peer; }
};

using EndpointPtr = std::shared_ptr<Endpoint>;

class Bind {
 public:
  virtual ~Bind() = default;
  // Sends each buffer from `offset` on. The bytes in front of `offset`
  // (kSendHeadroom of them) are free for the bind to write a header into.
  virtual util::Error Send(std::span<const std::span<uint8_t>> buffers, const EndpointPtr& endpoint,
                           size_t offset) = 0;
  // The endpoint named by a peer configuration's endpoint text.
  virtual util::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
};

}  // namespace wireguard
