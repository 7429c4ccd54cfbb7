// The WireGuard device: one private key, peers created on demand, and the
// protocol's handshakes, transport and timers. It owns no sockets and runs no
// threads: the packet side pushes batches of outbound packets in with
// SendPackets (sealed into pooled buffers and handed to the bind one batch
// per endpoint), the bind pushes received datagrams in with Receive (opened
// in place, the plain packet returned), and whoever drives the device calls
// Tick at NextDeadline. Every call must come from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "util/errors.h"
#include "util/logger.h"
#include "util/metrics.h"
#include "wireguard/bind.h"
#include "wireguard/clock.h"
#include "wireguard/cookie.h"
#include "wireguard/ip.h"
#include "wireguard/key.h"
#include "wireguard/metrics.h"
#include "wireguard/noise.h"
#include "wireguard/peer.h"

namespace wireguard {

// What the device needs to know to create a peer.
struct PeerConfig {
  std::vector<Prefix> AllowedIPs;
  Key PresharedKey{};
  EndpointPtr Endpoint;
};

// Given a peer's public key: its configuration, or nothing for no such peer.
using PeerLookupFunc = std::function<std::optional<PeerConfig>(const Key& public_key)>;
// Given an outbound packet's addresses: the public key of the peer to carry it.
using PeerByDestinationFunc =
    std::function<std::optional<Key>(const IPAddr& src, const IPAddr& dst, std::span<const uint8_t> packet)>;
using SessionStateFunc = std::function<void(PeerSessionState state, const Key& peer)>;
// The packet to send first to a peer once a session with it is established.
using PriorityMessageFunc = std::function<std::vector<uint8_t>(const Key& peer)>;

struct DeviceOptions {
  std::shared_ptr<wireguard::Clock> Clock;      // the system clock when absent
  std::shared_ptr<wireguard::Metrics> Metrics;  // a private set when absent
  util::Logf Verbosef;                          // per-event lines ("[v2] " lines of the engine)
  util::Logf Errorf;                            // failures
  // Inner packets are padded to a multiple of 16 bytes, but not beyond this.
  size_t MTU = 1420;
  // Handshake messages per second beyond which senders must prove their
  // address with a cookie (for one second after the rate was last exceeded).
  // 0 demands cookies always.
  uint32_t UnderLoadHandshakesPerSecond = 256;
  // Packets kept per peer while its handshake is in flight.
  size_t MaxStagedPackets = 128;
};

class Device {
 public:
  explicit Device(Bind& bind, DeviceOptions options = {});
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // A new key ends every session; peers stay.
  void SetPrivateKey(const Key& private_key);
  const Key& PublicKey() const { return identity_.public_key; }

  void SetPeerLookupFunc(PeerLookupFunc fn) { lookup_ = std::move(fn); }
  void SetPeerByDestinationFunc(PeerByDestinationFunc fn) { by_destination_ = std::move(fn); }
  void SetSessionStateFunc(SessionStateFunc fn) { session_state_ = std::move(fn); }
  void SetPriorityMessageFunc(PriorityMessageFunc fn) { priority_message_ = std::move(fn); }

  // Packets flow only between Up and Close; Close erases all key material.
  util::Error Up();
  void Close();
  bool IsUp() const { return up_; }

  // Outbound plain IP packets from the packet side, in order. Consecutive
  // packets for one endpoint reach the bind in one Send.
  void SendPackets(std::span<const std::span<const uint8_t>> packets);
  void SendPacket(std::span<const uint8_t> packet) {
    const std::span<const uint8_t> one[] = {packet};
    SendPackets(one);
  }
  // A datagram received by the bind from `source`, decrypted in place:
  // the plain IP packet it carried (inside `datagram`), or an empty span for
  // handshakes, keepalives and anything refused.
  std::span<const uint8_t> Receive(std::span<uint8_t> datagram, const EndpointPtr& source);
  // Runs the timers that are due.
  void Tick();
  // When Tick next has work, if ever.
  std::optional<Mono> NextDeadline() const;

  // The peer with this key, creating it through the lookup function.
  bool HasPeer(const Key& public_key) const { return peers_.count(public_key) != 0; }
  std::vector<Key> PeerKeys() const;
  std::optional<PeerStats> Stats(const Key& public_key) const;
  void RemovePeer(const Key& public_key);
  // Replaces an existing peer's allowed IPs and preshared key; false when the
  // device has no such peer.
  bool UpdatePeer(const Key& public_key, std::vector<Prefix> allowed_ips, const Key& preshared_key);
  // The next packet sent to this peer starts a new handshake.
  void MarkPeerForHandshake(const Key& public_key);

  const Metrics& metrics() const { return *metrics_; }

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  // What a local index names: a handshake in flight or a key pair.
  struct IndexEntry {
    Peer* peer;
    Keypair* keypair;  // null for the handshake
  };

  Peer* PeerFor(const Key& public_key);  // finds or creates
  Peer* PeerForDestination(const PacketHeader& header, std::span<const uint8_t> packet);
  uint32_t NewIndex(Peer* peer, Keypair* keypair);
  void DropIndex(uint32_t index);
  void DropKeypair(std::unique_ptr<Keypair>& keypair);
  void ZeroKeys(Peer& peer);
  void SetSessionState(Peer& peer, PeerSessionState state);

  // Sending.
  void SendHandshakeInitiation(Peer& peer, bool is_retry);
  void SendStaged(Peer& peer);
  void SendKeepalive(Peer& peer);
  bool SealAndSend(Peer& peer, Keypair& keypair, std::span<const uint8_t> packet);
  // Where a datagram of `size` bytes (headroom included) to `peer` is built:
  // the next slot of the open batch, or the one-off send buffer.
  std::span<uint8_t> SendBuffer(Peer& peer, size_t size);
  void SendDatagram(Peer& peer, std::span<uint8_t> buffer);
  void FlushBatch();
  void SendTo(const EndpointPtr& endpoint, std::span<uint8_t> buffer);
  void SessionEstablished(Peer& peer);

  // Receiving.
  void ReceiveInitiation(std::span<uint8_t> msg, const EndpointPtr& source);
  void ReceiveResponse(std::span<uint8_t> msg, const EndpointPtr& source);
  void ReceiveCookieReply(std::span<uint8_t> msg);
  std::span<const uint8_t> ReceiveTransport(std::span<uint8_t> msg, const EndpointPtr& source);
  // Whether a handshake message may proceed: checks MAC1, and MAC2 when
  // loaded (answering with a cookie instead).
  bool AdmitHandshake(std::span<uint8_t> msg, uint32_t sender, const EndpointPtr& source);
  void Authenticated(Peer& peer, const EndpointPtr& source);

  // Timers.
  void ArmRetransmit(Peer& peer);
  void OnDataSent(Peer& peer);
  void OnDataReceived(Peer& peer);
  void OnAuthenticatedSent(Peer& peer);
  void OnAuthenticatedReceived(Peer& peer);
  void OnHandshakeComplete(Peer& peer);
  void OnSessionDerived(Peer& peer);
  void RunTimers(Peer& peer, Mono now);

  Bind& bind_;
  DeviceOptions options_;
  std::shared_ptr<Metrics> metrics_;
  util::metrics::Registration metrics_registration_;  // adds metrics_ to the process-wide registry
  util::Logf verbosef_, errorf_;
  Clock& clock_;

  StaticIdentity identity_;
  std::optional<CookieChecker> cookie_checker_;
  bool up_ = false;
  bool closed_ = false;

  PeerLookupFunc lookup_;
  PeerByDestinationFunc by_destination_;
  SessionStateFunc session_state_;
  PriorityMessageFunc priority_message_;

  std::unordered_map<Key, std::unique_ptr<Peer>, KeyHash> peers_;
  std::unordered_map<uint32_t, IndexEntry> indices_;

  // Load measurement for the cookie mechanism.
  Mono load_window_start_{};
  uint32_t load_window_count_ = 0;
  std::optional<Mono> under_load_until_;

  // One reusable buffer for everything sent one at a time: headroom,
  // header, packet, tag.
  std::vector<uint8_t> send_buffer_;
  // Sealed datagrams waiting to go to one endpoint, while SendPackets runs.
  // Their slots are allocated once; a packet too large for a slot goes out
  // alone through send_buffer_.
  static constexpr size_t kBatchSlots = 64;
  static constexpr size_t kBatchSlotSize = 2048 + 64;
  struct OutBatch {
    bool open = false;
    bool slot_taken = false;  // SendBuffer handed out the next slot
    EndpointPtr endpoint;
    std::vector<uint8_t> arena;
    std::vector<std::span<uint8_t>> buffers;
  };
  OutBatch batch_;
};

}  // namespace wireguard
