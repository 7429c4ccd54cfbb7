/*
 * Drives a set of peers: it maps outgoing IP packets to peers, seals them under the current
 * transport keypair or stages them until a handshake completes, and runs per-peer timers from
 * Tick. Peers live in peers_ keyed by public key and may be created on demand through lookup_;
 * indices_ maps random nonzero 32-bit local indices to their peer and keypair and is kept in step
 * by NewIndex, DropIndex and ZeroKeys. SendPackets opens a batch so consecutive datagrams to one
 * endpoint go out in a single bind_.Send call; outside it each datagram is sent at once from
 * send_buffer_. Timers are optional deadlines on each peer that Tick fires and NextDeadline
 * reports for the caller's scheduling.
 */
#include "wireguard/device.h"

#include <algorithm>
#include <cstring>

#include "wireguard/messages.h"

namespace wireguard {
namespace {

// Retries of an unanswered initiation before the device gives up on it.
constexpr int kMaxHandshakeAttempts = kRekeyAttemptTime / kRekeyTimeout;

// Rounds len up to the padding multiple, but never past the MTU and never below len; the mask
// needs kPaddingMultiple to be a power of two. For a multiple of 16 and MTU 1420: 1 becomes 16,
// 1419 becomes 1420 since 1424 is capped, and 1500 stays 1500.
size_t PaddedSize(size_t len, size_t mtu) {
  size_t padded = (len + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  return std::max(len, std::min(padded, mtu));
}

int Seconds(Duration d) { return static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(d).count()); }

}  // namespace

size_t Device::KeyHash::operator()(const Key& k) const {
  // Public keys are uniformly distributed; their first bytes hash well.
  size_t h;
  // The first sizeof(size_t) key bytes, copied out unaligned, are the hash value.
  std::memcpy(&h, k.data(), sizeof h);
  return h;
}

// A missing Clock option is filled with a SystemClock stored back into options_, so the object
// clock_ refers to is kept alive by options_. send_buffer_ fits the largest sealed datagram:
// headroom, header, a maximum packet, worst-case padding and the tag.
Device::Device(Bind& bind, DeviceOptions options)
    : bind_(bind),
      options_(std::move(options)),
      metrics_(options_.Metrics ? options_.Metrics : std::make_shared<Metrics>()),
      verbosef_(options_.Verbosef),
      errorf_(options_.Errorf),
      clock_(*(options_.Clock ? options_.Clock : (options_.Clock = std::make_shared<SystemClock>()))),
      send_buffer_(kSendHeadroom + kTransportHeaderSize + kMaxPacketSize + kPaddingMultiple + kAeadTagSize) {
  // One arena holds every batch slot; buffers holds views into it, and reserving up front keeps
  // push_back from reallocating.
  batch_.arena.resize(kBatchSlots * kBatchSlotSize);
  batch_.buffers.reserve(kBatchSlots);
  // The source captures its own shared_ptr to the metrics, so they stay valid for as long as the
  // registration does.
  metrics_registration_ = util::metrics::AddSource([m = metrics_](std::vector<util::metrics::Sample>& out) {
    for (const auto& [name, value] : m->Values()) out.push_back({std::string(name), {}, static_cast<int64_t>(value)});
  });
}

Device::~Device() {
  // Whoever installed the callbacks may be half torn down by now.
  session_state_ = nullptr;
  // Close runs after the callback is cleared, so the state changes from ZeroKeys notify no one.
  Close();
}

void Device::SetPrivateKey(const Key& private_key) {
  // Setting the current key again does nothing; the comparison is constant-time.
  if (Equal(private_key, identity_.private_key)) return;
  identity_.private_key = private_key;
  // An all-zero key means no identity: no public key and no cookie checker, and SendPackets and
  // SendHandshakeInitiation then return at once.
  identity_.public_key = IsZero(private_key) ? Key{} : PublicKeyOf(private_key);
  if (IsZero(private_key)) {
    cookie_checker_.reset();
  } else {
    cookie_checker_.emplace(identity_.public_key);
  }
  // Sessions belong to the old identity; a peer with our new key cannot exist.
  for (auto& [key, peer] : peers_) ZeroKeys(*peer);
  // Removes a peer whose key equals our new public key.
  peers_.erase(identity_.public_key);
}

util::Error Device::Up() {
  // Fails only after Close; repeated calls succeed and log once.
  if (closed_) return util::Error::New("device closed");
  if (!up_) verbosef_("Interface up");
  up_ = true;
  return {};
}

void Device::Close() {
  // Idempotent, and permanent: Up fails afterwards. Every peer's keys are zeroed before the maps
  // are cleared, and the private key is wiped in place.
  if (closed_) return;
  closed_ = true;
  up_ = false;
  for (auto& [key, peer] : peers_) ZeroKeys(*peer);
  peers_.clear();
  indices_.clear();
  SecureZero(identity_.private_key);
  cookie_checker_.reset();
  verbosef_("Device closed");
}

std::vector<Key> Device::PeerKeys() const {
  std::vector<Key> keys;
  keys.reserve(peers_.size());
  for (const auto& [key, peer] : peers_) keys.push_back(key);
  return keys;
}

std::optional<PeerStats> Device::Stats(const Key& public_key) const {
  auto it = peers_.find(public_key);
  if (it == peers_.end()) return std::nullopt;
  // Returns a copy of the stats, or nothing for an unknown key; never creates a peer.
  return it->second->stats;
}

void Device::RemovePeer(const Key& public_key) {
  auto it = peers_.find(public_key);
  if (it == peers_.end()) return;
  Peer& peer = *it->second;
  ZeroKeys(peer);
  verbosef_("%v - Removing peer", peer.log_name);
  peers_.erase(it);
}

bool Device::UpdatePeer(const Key& public_key, std::vector<Prefix> allowed_ips, const Key& preshared_key) {
  auto it = peers_.find(public_key);
  // Only existing peers change; an unknown key returns false rather than creating one.
  if (it == peers_.end()) return false;
  it->second->allowed_ips = std::move(allowed_ips);
  it->second->preshared_key = preshared_key;
  return true;
}

void Device::MarkPeerForHandshake(const Key& public_key) {
  auto it = peers_.find(public_key);
  if (it != peers_.end()) it->second->handshake_marked = true;
}

Peer* Device::PeerFor(const Key& public_key) {
  auto it = peers_.find(public_key);
  if (it != peers_.end()) return it->second.get();
  // Unknown keys go through lookup_, unless there is none, the device is closed or the key is our
  // own. The Peer is owned through unique_ptr, so the raw pointer stays valid until the peer is
  // removed.
  if (!lookup_ || closed_ || Equal(public_key, identity_.public_key)) return nullptr;
  std::optional<PeerConfig> config = lookup_(public_key);
  if (!config) return nullptr;
  auto peer = std::make_unique<Peer>(public_key);
  peer->allowed_ips = std::move(config->AllowedIPs);
  peer->preshared_key = config->PresharedKey;
  peer->endpoint = std::move(config->Endpoint);
  verbosef_("%v - Created", peer->log_name);
  Peer* raw = peer.get();
  peers_.emplace(public_key, std::move(peer));
  return raw;
}

Peer* Device::PeerForDestination(const PacketHeader& header, std::span<const uint8_t> packet) {
  // An installed by_destination_ decides alone; the key it returns may still fail PeerFor.
  if (by_destination_) {
    std::optional<Key> key = by_destination_(header.src, header.dst, packet);
    return key ? PeerFor(*key) : nullptr;
  }
  // Without a chooser, the longest allowed-IP prefix among known peers wins.
  Peer* best = nullptr;
  // Starts at -1 so even a zero-bit prefix can match; on equal lengths the first peer met in
  // iteration order wins.
  int best_bits = -1;
  for (auto& [key, peer] : peers_) {
    for (const Prefix& p : peer->allowed_ips) {
      if (p.bits > best_bits && p.Contains(header.dst)) {
        best = peer.get();
        best_bits = p.bits;
      }
    }
  }
  return best;
}

// Draws random values until one is nonzero and unused; zero stands for no index, which DropIndex
// ignores.
uint32_t Device::NewIndex(Peer* peer, Keypair* keypair) {
  uint32_t index;
  do {
    RandomBytes(std::span(reinterpret_cast<uint8_t*>(&index), sizeof index));
  } while (index == 0 || indices_.count(index));
  indices_[index] = IndexEntry{peer, keypair};
  return index;
}

void Device::DropIndex(uint32_t index) {
  if (index != 0) indices_.erase(index);
}

void Device::DropKeypair(std::unique_ptr<Keypair>& keypair) {
  if (!keypair) return;
  // The index is unregistered before the keypair is freed, so indices_ never keeps a freed
  // keypair.
  DropIndex(keypair->local_index);
  keypair.reset();
}

// Forgets all session material but keeps the peer, its config and stats; the four timers that
// NextDeadline reads are cancelled and the state drops to kNoSession.
void Device::ZeroKeys(Peer& peer) {
  DropKeypair(peer.previous);
  DropKeypair(peer.current);
  DropKeypair(peer.next);
  DropIndex(peer.handshake.local_index);
  peer.handshake.Clear();
  peer.staged.clear();
  peer.retransmit_handshake_at.reset();
  peer.send_keepalive_at.reset();
  peer.new_handshake_at.reset();
  peer.zero_keys_at.reset();
  SetSessionState(peer, PeerSessionState::kNoSession);
}

void Device::SetSessionState(Peer& peer, PeerSessionState state) {
  // Notifies only on an actual change, so repeated ZeroKeys calls report kNoSession once.
  if (peer.session_state == state) return;
  peer.session_state = state;
  if (session_state_) session_state_(state, peer.public_key);
}

// Sending.

void Device::SendPackets(std::span<const std::span<const uint8_t>> packets) {
  // Nothing is sent while down or without a private key.
  if (!up_ || !cookie_checker_) return;
  // Sends in the loop may be batched; FlushBatch after the loop pushes out the remainder.
  batch_.open = true;
  for (std::span<const uint8_t> packet : packets) {
    if (packet.size() > kMaxPacketSize) continue;
    std::optional<PacketHeader> header = ParseHeader(packet);
    if (!header) continue;
    // Trims the packet to the length in its IP header.
    packet = packet.first(header->length);
    Peer* peer = PeerForDestination(*header, packet);
    if (!peer) continue;
    Mono now = clock_.Now();
    // A marked peer gets an initiation before its packet is handled; the rate limit in
    // SendHandshakeInitiation still applies.
    if (peer->handshake_marked) {
      peer->handshake_marked = false;
      SendHandshakeInitiation(*peer, false);
    }
    Keypair* keypair = peer->current.get();
    // The fast path needs an empty queue, so no packet overtakes ones staged earlier.
    if (peer->staged.empty() && keypair && keypair->CanSend(now)) {
      SealAndSend(*peer, *keypair, packet);
      OnAuthenticatedSent(*peer);
      OnDataSent(*peer);
      SendStaged(*peer);  // nothing staged: only checks whether to rekey
      continue;
    }
    // A full queue drops its oldest packet: with a limit of 3 and 3 staged, the first is discarded
    // to make room.
    if (peer->staged.size() >= options_.MaxStagedPackets) peer->staged.pop_front();
    peer->staged.emplace_back(packet.begin(), packet.end());
    SendStaged(*peer);
  }
  FlushBatch();
  batch_.open = false;
}

// Without a usable keypair this only asks for a handshake and keeps the queue; otherwise it drains
// the queue while the keypair can send, then checks the rekey limits.
void Device::SendStaged(Peer& peer) {
  Mono now = clock_.Now();
  Keypair* keypair = peer.current.get();
  if (!keypair || !keypair->CanSend(now)) {
    SendHandshakeInitiation(peer, false);
    return;
  }
  bool sent = false, sent_data = false;
  while (!peer.staged.empty() && keypair->CanSend(now)) {
    std::vector<uint8_t> packet = std::move(peer.staged.front());
    peer.staged.pop_front();
    SealAndSend(peer, *keypair, packet);
    sent = true;
    // An empty entry is a keepalive: it is sealed and sent but does not count as data for the
    // new-handshake timer.
    sent_data |= !packet.empty();
  }
  if (sent) OnAuthenticatedSent(peer);
  if (sent_data) OnDataSent(peer);
  // Keep the session fresh: the initiator rekeys after a while, either side
  // after very many messages.
  if (keypair->send_counter > kRekeyAfterMessages ||
      (keypair->is_initiator && now - keypair->created > kRekeyAfterTime)) {
    SendHandshakeInitiation(peer, false);
  }
}

void Device::SendKeepalive(Peer& peer) {
  // An empty packet is queued only when nothing is staged, since any staged packet will carry
  // authenticated traffic anyway.
  if (peer.staged.empty()) {
    peer.staged.emplace_back();
    verbosef_("%v - Sending keepalive packet", peer.log_name);
  }
  SendStaged(peer);
}

// Writes type, receiver index and counter after kSendHeadroom, then the padded packet sealed in
// place with its tag. The counter sealed with is the one written into the header, and it goes up
// only afterwards, so each message of this keypair has its own nonce.
bool Device::SealAndSend(Peer& peer, Keypair& keypair, std::span<const uint8_t> packet) {
  size_t padded = PaddedSize(packet.size(), options_.MTU);
  size_t total = kTransportHeaderSize + padded + kAeadTagSize;
  std::span<uint8_t> buffer = SendBuffer(peer, kSendHeadroom + total);
  uint8_t* header = buffer.data() + kSendHeadroom;
  uint8_t* body = header + kTransportHeaderSize;
  StoreLE32(header, kMessageTransport);
  StoreLE32(header + kTransportReceiverOffset, keypair.remote_index);
  StoreLE64(header + kTransportCounterOffset, keypair.send_counter);
  if (!packet.empty()) std::memmove(body, packet.data(), packet.size());
  // Padding bytes are zeroed before sealing.
  std::memset(body + packet.size(), 0, padded - packet.size());
  keypair.send.Seal(keypair.send_counter, std::span(body, padded + kAeadTagSize), padded);
  keypair.send_counter++;
  SendDatagram(peer, buffer);
  return true;
}

std::span<uint8_t> Device::SendBuffer(Peer& peer, size_t size) {
  // Outside a batch, or for a peer with no endpoint, the single send_buffer_ is reused, so its
  // contents must be sent before the next call. In a batch each datagram gets the next arena slot,
  // and slot_taken tells SendDatagram to queue it.
  if (!batch_.open || !peer.endpoint) return std::span(send_buffer_).first(size);
  // What was batched before goes first, whatever comes now.
  if (size > kBatchSlotSize || batch_.endpoint != peer.endpoint || batch_.buffers.size() == kBatchSlots) FlushBatch();
  // An oversized datagram flushes the batch and then goes out alone from send_buffer_.
  if (size > kBatchSlotSize) return std::span(send_buffer_).first(size);
  batch_.endpoint = peer.endpoint;
  batch_.slot_taken = true;
  return std::span(batch_.arena).subspan(batch_.buffers.size() * kBatchSlotSize, size);
}

void Device::SendDatagram(Peer& peer, std::span<uint8_t> buffer) {
  if (!peer.endpoint) {
    verbosef_("%v - No known endpoint for peer", peer.log_name);
    return;
  }
  // Counts the datagram bytes without the headroom.
  peer.stats.tx_bytes += buffer.size() - kSendHeadroom;
  // A batch-slot buffer is queued; it goes out on a change of endpoint, a full batch, an oversized
  // datagram or the end of SendPackets.
  if (batch_.slot_taken) {
    batch_.slot_taken = false;
    batch_.buffers.push_back(buffer);
    return;
  }
  SendTo(peer.endpoint, buffer);
}

void Device::FlushBatch() {
  if (batch_.buffers.empty()) return;
  // Every queued buffer shares batch_.endpoint, so one Send call covers them all.
  if (util::Error err = bind_.Send(batch_.buffers, batch_.endpoint, kSendHeadroom))
    errorf_("Failed to send to %v: %v", batch_.endpoint->DstToString(), err);
  batch_.buffers.clear();
  batch_.endpoint.reset();
}

void Device::SendTo(const EndpointPtr& endpoint, std::span<uint8_t> buffer) {
  const std::span<uint8_t> buffers[] = {buffer};
  if (util::Error err = bind_.Send(buffers, endpoint, kSendHeadroom))
    errorf_("Failed to send to %v: %v", endpoint->DstToString(), err);
}

// Rate-limited to one initiation per kRekeyTimeout, retries included. A non-retry call resets the
// attempt count even when the limit then suppresses sending.
void Device::SendHandshakeInitiation(Peer& peer, bool is_retry) {
  if (!cookie_checker_) return;
  Mono now = clock_.Now();
  if (!is_retry) peer.handshake_attempts = 0;
  if (peer.last_sent_handshake && now - *peer.last_sent_handshake < kRekeyTimeout) return;
  peer.last_sent_handshake = now;

  // Releases the pending handshake's index before registering a new one that has no keypair yet.
  if (peer.handshake.state != HandshakeState::kZeroed) DropIndex(peer.handshake.local_index);
  uint32_t index = NewIndex(&peer, nullptr);
  // The initiation is built right after the headroom in send_buffer_ and never uses a batch slot.
  std::span<uint8_t> msg(send_buffer_.data() + kSendHeadroom, kInitiationSize);
  if (!CreateInitiation(identity_, peer.public_key, index, clock_.Wall(), peer.handshake, msg)) {
    DropIndex(index);
    errorf_("%v - Failed to create initiation message", peer.log_name);
    return;
  }
  peer.cookies.AddMacs(msg, now);
  verbosef_("%v - Sending handshake initiation", peer.log_name);
  (is_retry ? metrics_->initiation_tx_attempt_retry : metrics_->initiation_tx_attempt_initial)++;
  // The state becomes kHandshaking only when no current keypair can send; a rekey under a working
  // session keeps the state.
  if (!(peer.current && peer.current->CanSend(now))) SetSessionState(peer, PeerSessionState::kHandshaking);
  OnAuthenticatedSent(peer);
  SendDatagram(peer, std::span(send_buffer_.data(), kSendHeadroom + kInitiationSize));
  // If no handshake completes first, RunTimers resends when this fires.
  ArmRetransmit(peer);
}

void Device::SessionEstablished(Peer& peer) {
  SetSessionState(peer, PeerSessionState::kEstablished);
  if (priority_message_) {
    std::vector<uint8_t> first = priority_message_(peer.public_key);
    // The priority message goes to the front of the queue, so it is the first packet sealed under
    // the new session.
    if (!first.empty()) peer.staged.push_front(std::move(first));
  }
}

// Timers.

void Device::ArmRetransmit(Peer& peer) {
  uint32_t r;
  RandomBytes(std::span(reinterpret_cast<uint8_t*>(&r), sizeof r));
  // Jitter is r modulo the maximum in Duration ticks, so it lies in [0, kRekeyTimeoutJitterMax).
  auto jitter = Duration(r % std::chrono::duration_cast<Duration>(kRekeyTimeoutJitterMax).count());
  peer.retransmit_handshake_at = clock_.Now() + kRekeyTimeout + jitter;
}

void Device::OnDataSent(Peer& peer) {
  // Only the first data send since the last authenticated receive arms it; OnAuthenticatedReceived
  // clears it.
  if (!peer.new_handshake_at) peer.new_handshake_at = clock_.Now() + kKeepaliveTimeout + kRekeyTimeout;
}

void Device::OnDataReceived(Peer& peer) {
  // If a keepalive is already pending, the flag makes RunTimers arm it once more after it fires.
  if (!peer.send_keepalive_at) {
    peer.send_keepalive_at = clock_.Now() + kKeepaliveTimeout;
  } else {
    peer.keepalive_owed_again = true;
  }
}

void Device::OnAuthenticatedSent(Peer& peer) { peer.send_keepalive_at.reset(); }

void Device::OnAuthenticatedReceived(Peer& peer) { peer.new_handshake_at.reset(); }

void Device::OnHandshakeComplete(Peer& peer) {
  peer.retransmit_handshake_at.reset();
  peer.handshake_attempts = 0;
  peer.sent_last_minute_handshake = false;
  peer.stats.last_handshake = clock_.Wall();
}

// Every newly derived session pushes key zeroing out to kZeroKeysAfter from now.
void Device::OnSessionDerived(Peer& peer) { peer.zero_keys_at = clock_.Now() + kZeroKeysAfter; }

void Device::Tick() {
  if (!up_) return;
  Mono now = clock_.Now();
  // Timers may send, and sending may call out; look each peer up afresh.
  for (const Key& key : PeerKeys()) {
    auto it = peers_.find(key);
    if (it != peers_.end()) RunTimers(*it->second, now);
  }
}

// Each timer is reset before its action runs, so the action may re-arm it, as
// SendHandshakeInitiation does with the retransmit timer.
void Device::RunTimers(Peer& peer, Mono now) {
  auto due = [now](std::optional<Mono>& at) {
    if (!at || *at > now) return false;
    at.reset();
    return true;
  };
  if (due(peer.retransmit_handshake_at)) {
    // After kMaxHandshakeAttempts retries the peer stops retrying, drops its queue and schedules
    // key zeroing unless it is already scheduled.
    if (peer.handshake_attempts >= kMaxHandshakeAttempts) {
      errorf_("%v - Handshake did not complete after %d attempts, giving up", peer.log_name,
              peer.handshake_attempts + 1);
      peer.send_keepalive_at.reset();
      peer.staged.clear();
      if (!peer.zero_keys_at) peer.zero_keys_at = now + kZeroKeysAfter;
      // A peer still holding a sendable keypair keeps its state.
      if (!(peer.current && peer.current->CanSend(now)))
        SetSessionState(peer, PeerSessionState::kHandshakeFailed);
    } else {
      peer.handshake_attempts++;
      verbosef_("%v - Handshake did not complete after %d seconds, retrying (try %d)", peer.log_name,
                Seconds(kRekeyTimeout), peer.handshake_attempts + 1);
      if (peer.endpoint) peer.endpoint->ClearSrc();
      SendHandshakeInitiation(peer, true);
    }
  }
  if (due(peer.send_keepalive_at)) {
    SendKeepalive(peer);
    // A keepalive owed while one was pending is sent one kKeepaliveTimeout after this one.
    if (peer.keepalive_owed_again) {
      peer.keepalive_owed_again = false;
      peer.send_keepalive_at = now + kKeepaliveTimeout;
    }
  }
  if (due(peer.new_handshake_at)) {
    verbosef_("%v - Retrying handshake because we stopped hearing back after %d seconds", peer.log_name,
              Seconds(kKeepaliveTimeout + kRekeyTimeout));
    if (peer.endpoint) peer.endpoint->ClearSrc();
    SendHandshakeInitiation(peer, false);
  }
  if (due(peer.zero_keys_at)) {
    verbosef_("%v - Removing all keys, since we haven't received a new one in %d seconds", peer.log_name,
              Seconds(kZeroKeysAfter));
    ZeroKeys(peer);
  }
}

// Earliest pending timer over all peers, or nothing when down or no timer is set; Tick fires
// everything due by then.
std::optional<Mono> Device::NextDeadline() const {
  if (!up_) return std::nullopt;
  std::optional<Mono> next;
  auto consider = [&next](const std::optional<Mono>& at) {
    if (at && (!next || *at < *next)) next = at;
  };
  for (const auto& [key, peer] : peers_) {
    consider(peer->retransmit_handshake_at);
    consider(peer->send_keepalive_at);
    consider(peer->new_handshake_at);
    consider(peer->zero_keys_at);
  }
  return next;
}

}  // namespace wireguard
