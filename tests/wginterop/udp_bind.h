// A plain UDP bind over one IPv4 socket, for tests: peers' endpoints are
// registered by public key, and received datagrams are pushed into a device.
#pragma once

#include <netinet/in.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "wireguard/bind.h"
#include "wireguard/device.h"

namespace wginterop {

class UdpEndpoint : public wireguard::Endpoint {
 public:
  explicit UdpEndpoint(sockaddr_in addr) : addr_(addr) {}
  std::string DstToString() const override;
  // The address bytes followed by the port, little-endian.
  std::vector<uint8_t> DstToBytes() const override;
  const sockaddr_in& addr() const { return addr_; }

 private:
  sockaddr_in addr_;
};

class UdpBind : public wireguard::Bind {
 public:
  // Binds an IPv4 socket on `ip` with a free port.
  explicit UdpBind(const std::string& ip);
  ~UdpBind() override;

  uint16_t port() const { return port_; }
  void SetPeerAddress(const wireguard::Key& peer, const std::string& ip, uint16_t port);

  util::Error Send(std::span<const std::span<uint8_t>> buffers, const wireguard::EndpointPtr& endpoint,
                   size_t offset) override;
  // The text is a peer's public key in hex, as the peer lookup writes it.
  util::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;

  // Waits up to `timeout_ms` for datagrams and hands each to the device,
  // keeping a copy of each in `received`; the packets the device opens go
  // to `inbound`.
  void ReceiveInto(wireguard::Device& device, int timeout_ms,
                   const std::function<void(std::span<const uint8_t>)>& inbound);
  std::vector<std::vector<uint8_t>> received;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::map<wireguard::Key, sockaddr_in> peers_;
};

}  // namespace wginterop
