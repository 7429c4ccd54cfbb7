/*
 * Carries a device's outer datagrams over one nonblocking IPv4 socket. SetPeerAddress registers
 * each peer's address by public key. ParseEndpoint turns a hex key into a UdpEndpoint holding that
 * address, and Send sends to that address. ReceiveInto waits on the socket, then drains it: it
 * records each datagram in `received`, passes it to Device::Receive, and forwards any opened
 * packet to the callback.
 */
#include "udp_bind.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "util/format.h"

namespace wginterop {

std::string UdpEndpoint::DstToString() const {
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &addr_.sin_addr, ip, sizeof ip);
  return util::Sprintf("%s:%d", ip, ntohs(addr_.sin_port));
}

// The address bytes stay in network order, but the port goes low byte first: port 51820 (0xCA6C)
// gives out[4] = 0x6C and out[5] = 0xCA.
std::vector<uint8_t> UdpEndpoint::DstToBytes() const {
  std::vector<uint8_t> out(6);
  std::memcpy(out.data(), &addr_.sin_addr, 4);
  uint16_t port = ntohs(addr_.sin_port);
  out[4] = uint8_t(port);
  out[5] = uint8_t(port >> 8);
  return out;
}

UdpBind::UdpBind(const std::string& ip) {
  // The port is left at 0, so bind picks a free one, which getsockname then reads back. Any
  // failing step throws with errno's text.
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error(util::Sprintf("udp bind %s: %s", ip, std::strerror(errno)));
  }
  port_ = ntohs(addr.sin_port);
}

UdpBind::~UdpBind() {
  if (fd_ >= 0) close(fd_);
}

void UdpBind::SetPeerAddress(const wireguard::Key& peer, const std::string& ip, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  // Registering the same key again replaces its address.
  peers_[peer] = addr;
}

util::Error UdpBind::Send(std::span<const std::span<uint8_t>> buffers, const wireguard::EndpointPtr& endpoint,
                          size_t offset) {
  auto* udp = dynamic_cast<UdpEndpoint*>(endpoint.get());
  if (!udp) return util::Error::New("udp bind: not a UDP endpoint");
  for (std::span<uint8_t> b : buffers) {
    // Only the bytes after `offset` are sent, one sendto per buffer. The first failure returns at
    // once, and later buffers are not sent.
    if (b.size() < offset) return util::Errorf("udp bind: offset %d beyond buffer of %d bytes", offset, b.size());
    if (sendto(fd_, b.data() + offset, b.size() - offset, 0, reinterpret_cast<const sockaddr*>(&udp->addr()),
               sizeof(sockaddr_in)) < 0) {
      return util::Errorf("udp bind: send to %s: %s", udp->DstToString(), std::strerror(errno));
    }
  }
  return {};
}

util::Result<wireguard::EndpointPtr> UdpBind::ParseEndpoint(std::string_view text) {
  auto key = wireguard::KeyFromHex(text);
  // The text must be valid hex for a key and that key must be registered; otherwise an error is
  // returned.
  if (!key) return util::Errorf("udp bind: parse failed on %q", text);
  auto it = peers_.find(*key);
  if (it == peers_.end()) return util::Errorf("udp bind: unknown peer %q", text);
  return wireguard::EndpointPtr(std::make_shared<UdpEndpoint>(it->second));
}

void UdpBind::ReceiveInto(wireguard::Device& device, int timeout_ms,
                          const std::function<void(std::span<const uint8_t>)>& inbound) {
  pollfd pfd{fd_, POLLIN, 0};
  // Returns at once on timeout or poll error. Otherwise the loop reads until recvfrom fails, which
  // on this nonblocking socket happens once nothing is left.
  if (poll(&pfd, 1, timeout_ms) <= 0) return;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return;
    // The raw datagram is copied before the device sees it, and any opened packet is handed on
    // before buf is reused for the next read.
    received.emplace_back(buf.begin(), buf.begin() + n);
    std::span<const uint8_t> packet = device.Receive(std::span(buf.data(), size_t(n)), std::make_shared<UdpEndpoint>(from));
    if (!packet.empty()) inbound(packet);
  }
}

}  // namespace wginterop
