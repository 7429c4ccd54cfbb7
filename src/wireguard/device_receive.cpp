// The receive half of the device: classifying datagrams, admitting
// handshakes, and opening transport packets.
#include <cstring>

#include "wireguard/device.h"
#include "wireguard/messages.h"

namespace wireguard {

// Returns nothing while the device is down, while cookie_checker_ is unset, without a source, or
// for fewer than the four type bytes. Each handshake type must match its exact size and a
// transport message must reach its minimum; the right type with the wrong size breaks out of the
// switch to the log line, like an unknown type. Only a transport message can yield a non-empty
// span, which then points into `datagram` itself.
std::span<const uint8_t> Device::Receive(std::span<uint8_t> datagram, const EndpointPtr& source) {
  if (!up_ || !cookie_checker_ || !source || datagram.size() < 4) return {};
  // The type is one byte followed by three zero bytes; anything else in those
  // four bytes is not a message of ours.
  switch (LoadLE32(datagram.data())) {
    case kMessageInitiation:
      if (datagram.size() != kInitiationSize) break;
      ReceiveInitiation(datagram, source);
      return {};
    case kMessageResponse:
      if (datagram.size() != kResponseSize) break;
      ReceiveResponse(datagram, source);
      return {};
    case kMessageCookieReply:
      if (datagram.size() != kCookieReplySize) break;
      ReceiveCookieReply(datagram);
      return {};
    case kMessageTransport:
      if (datagram.size() >= kTransportMinSize) return ReceiveTransport(datagram, source);
      break;
  }
  // Dropped without any answer; nothing is sent for malformed input.
  verbosef_("Received message with unknown type or size (%d bytes) from %v", datagram.size(),
            source->DstToString());
  return {};
}

// MAC1 is checked first, so messages failing it neither count toward the load nor get a cookie
// reply. `sender` is the index the cookie reply is addressed to.
bool Device::AdmitHandshake(std::span<uint8_t> msg, uint32_t sender, const EndpointPtr& source) {
  if (!cookie_checker_->CheckMac1(msg)) {
    verbosef_("Received handshake message with invalid MAC1 from %v", source->DstToString());
    return false;
  }
  Mono now = clock_.Now();
  // Load is counted in fixed windows: the count restarts once a full second has passed since the
  // window began.
  if (now - load_window_start_ >= std::chrono::seconds(1)) {
    load_window_start_ = now;
    load_window_count_ = 0;
  }
  // With the default 256, the 257th MAC1-valid message in a window marks the device loaded until
  // kUnderLoadAfterTime from now; with 0, the first message does. Each further excess pushes the
  // end out again.
  if (++load_window_count_ > options_.UnderLoadHandshakesPerSecond) under_load_until_ = now + kUnderLoadAfterTime;
  // Outside a loaded period MAC2 is not examined at all.
  if (!under_load_until_ || now >= *under_load_until_) return true;

  // Under load, MAC2 must be made with a cookie bound to the source's address bytes. Failing that,
  // a cookie reply goes back to the source and the message is dropped; the initiator's retry can
  // then carry a valid MAC2.
  std::vector<uint8_t> address = source->DstToBytes();
  if (cookie_checker_->CheckMac2(msg, address, now)) return true;
  auto reply = cookie_checker_->MakeReply(msg, sender, address, now);
  // The reply sits after kSendHeadroom zeroed bytes because the bind is given the whole buffer and
  // takes the datagram from the headroom offset onward.
  std::array<uint8_t, kSendHeadroom + kCookieReplySize> buffer{};
  std::memcpy(buffer.data() + kSendHeadroom, reply.data(), reply.size());
  verbosef_("Sending cookie reply to %v", source->DstToString());
  metrics_->cookie_reply_tx_attempt++;
  SendTo(source, buffer);
  return false;
}

void Device::Authenticated(Peer& peer, const EndpointPtr& source) {
  // Each call in this file follows a successful authentication of a message from `source` for this
  // peer. A peer that already has an endpoint keeps it.
  source->FromPeer(peer.public_key);
  // A peer configured without an endpoint is answered where it spoke from.
  if (!peer.endpoint) peer.endpoint = source;
}

// Admission runs before the costly ConsumeInitiation, and the peer is found or created through the
// lookup function only once the message yields a static key. The timestamp and rate checks come
// before any state change, so a refused initiation leaves the peer's handshake and keys untouched.
// On success the peer answers at once, building the response in send_buffer_ and storing the
// derived key pair as `next`.
void Device::ReceiveInitiation(std::span<uint8_t> msg, const EndpointPtr& source) {
  if (!AdmitHandshake(msg, LoadLE32(msg.data() + kInitiationSenderOffset), source)) return;
  std::optional<ConsumedInitiation> consumed = ConsumeInitiation(identity_, msg);
  if (!consumed) {
    verbosef_("Received invalid handshake initiation from %v", source->DstToString());
    return;
  }
  Peer* peer = PeerFor(consumed->peer_static);
  if (!peer) {
    verbosef_("Received handshake initiation from unknown peer %v", PeerLogName(consumed->peer_static));
    return;
  }
  // This runs even when the timestamp or rate checks below refuse the message.
  source->InitiationMessagePublicKey(peer->public_key);
  Mono now = clock_.Now();
  // A replayed initiation carries an old timestamp; a flood arrives too fast.
  if (!After(consumed->timestamp, peer->last_timestamp)) {
    verbosef_("%v - Received handshake initiation with stale timestamp", peer->log_name);
    return;
  }
  if (peer->last_initiation_consumed && now - *peer->last_initiation_consumed < kHandshakeInitiationRate) {
    verbosef_("%v - Received handshake initiation too soon after the last one", peer->log_name);
    return;
  }
  peer->last_timestamp = consumed->timestamp;
  peer->last_initiation_consumed = now;
  // Our own handshake in flight is abandoned: with its index gone, a response to our earlier
  // initiation finds no handshake entry and is ignored.
  if (peer->handshake.state != HandshakeState::kZeroed) DropIndex(peer->handshake.local_index);
  peer->handshake = consumed->handshake;
  // The copy's secrets are wiped once the state lives in the peer.
  consumed->handshake.Clear();
  verbosef_("%v - Received handshake initiation", peer->log_name);
  peer->stats.rx_bytes += msg.size();
  Authenticated(*peer, source);

  // The index names the handshake (null key pair) while the response is created and is switched to
  // the key pair below; if creation fails, it is dropped.
  uint32_t index = NewIndex(peer, nullptr);
  std::span<uint8_t> out(send_buffer_.data() + kSendHeadroom, kResponseSize);
  std::optional<SessionKeys> keys =
      CreateResponse(peer->public_key, peer->preshared_key, index, peer->handshake, out);
  if (!keys) {
    DropIndex(index);
    errorf_("%v - Failed to create response message", peer->log_name);
    return;
  }
  // The MACs are added last because they cover the finished message.
  peer->cookies.AddMacs(out, now);
  auto keypair = std::make_unique<Keypair>(*keys, false, index, peer->handshake.remote_index, now);
  indices_[index].keypair = keypair.get();
  peer->handshake.Clear();  // the index now names the key pair
  // The initiator has not confirmed this session yet: it waits as `next`.
  DropKeypair(peer->next);
  DropKeypair(peer->previous);
  peer->next = std::move(keypair);
  OnSessionDerived(*peer);
  verbosef_("%v - Sending handshake response", peer->log_name);
  metrics_->response_tx_attempt++;
  OnAuthenticatedSent(*peer);
  SendDatagram(*peer, std::span(send_buffer_.data(), kSendHeadroom + kResponseSize));
}

// The receiver index must name a handshake in flight, an entry with no key pair; responses naming
// a key pair, a dropped index or an unknown one are refused. The same entry is then switched to
// the new key pair, so the index sent in our initiation keeps naming this session.
void Device::ReceiveResponse(std::span<uint8_t> msg, const EndpointPtr& source) {
  if (!AdmitHandshake(msg, LoadLE32(msg.data() + kResponseSenderOffset), source)) return;
  auto it = indices_.find(LoadLE32(msg.data() + kResponseReceiverOffset));
  if (it == indices_.end() || it->second.keypair) {
    verbosef_("Received handshake response with unknown receiver from %v", source->DstToString());
    return;
  }
  Peer& peer = *it->second.peer;
  std::optional<SessionKeys> keys = ConsumeResponse(identity_, peer.preshared_key, peer.handshake, msg);
  if (!keys) {
    verbosef_("%v - Received invalid handshake response", peer.log_name);
    return;
  }
  Mono now = clock_.Now();
  uint32_t index = peer.handshake.local_index;
  auto keypair = std::make_unique<Keypair>(*keys, true, index, peer.handshake.remote_index, now);
  it->second.keypair = keypair.get();
  peer.handshake.Clear();
  // Our own new session is confirmed by this response: it becomes current.
  if (peer.next) {
    DropKeypair(peer.previous);
    peer.previous = std::move(peer.next);
    DropKeypair(peer.current);
  } else {
    DropKeypair(peer.previous);
    peer.previous = std::move(peer.current);
  }
  peer.current = std::move(keypair);
  verbosef_("%v - Received handshake response", peer.log_name);
  peer.stats.rx_bytes += msg.size();
  Authenticated(peer, source);
  OnAuthenticatedReceived(peer);
  OnSessionDerived(peer);
  OnHandshakeComplete(peer);
  metrics_->handshake_initiator_completed++;
  SessionEstablished(peer);
  // The responder may only use the session once it has heard on it.
  SendKeepalive(peer);
}

// Cookie replies carry no MACs and get no admission check; the receiver index may name a handshake
// or a key pair. A reply that decrypts leaves a cookie in the peer's cookie state; neither outcome
// sends anything.
void Device::ReceiveCookieReply(std::span<uint8_t> msg) {
  auto it = indices_.find(LoadLE32(msg.data() + kCookieReplyReceiverOffset));
  if (it == indices_.end()) return;
  Peer& peer = *it->second.peer;
  if (peer.cookies.ConsumeReply(msg, clock_.Now())) {
    verbosef_("%v - Received cookie reply", peer.log_name);
  } else {
    verbosef_("%v - Could not decrypt invalid cookie reply", peer.log_name);
  }
}

// The order matters: the index must name a key pair, the pair must not be expired, and the
// datagram must authenticate before the replay window is consulted, so forged counters cannot move
// the window. Decryption is in place, leaving the plain packet at the start of `sealed`, followed
// by the tag.
std::span<const uint8_t> Device::ReceiveTransport(std::span<uint8_t> msg, const EndpointPtr& source) {
  auto it = indices_.find(LoadLE32(msg.data() + kTransportReceiverOffset));
  if (it == indices_.end() || !it->second.keypair) return {};
  Peer& peer = *it->second.peer;
  Keypair& keypair = *it->second.keypair;
  Mono now = clock_.Now();
  if (keypair.Expired(now)) return {};
  uint64_t counter = LoadLE64(msg.data() + kTransportCounterOffset);
  std::span<uint8_t> sealed = msg.subspan(kTransportHeaderSize);
  if (!keypair.receive.Open(counter, sealed)) return {};
  if (!keypair.replay.Accept(counter, kRejectAfterMessages)) {
    metrics_->transport_rx_dropped_replay++;
    verbosef_("%v - Dropped replayed or too old packet (counter %d)", peer.log_name, counter);
    return {};
  }
  // Drops the tag; an empty result is a keepalive.
  std::span<uint8_t> plain = sealed.first(sealed.size() - kAeadTagSize);

  // The initiator's first packet on our `next` session confirms it.
  bool confirmed = peer.next.get() == &keypair;
  if (confirmed) {
    DropKeypair(peer.previous);
    peer.previous = std::move(peer.current);
    peer.current = std::move(peer.next);
    OnHandshakeComplete(peer);
    metrics_->handshake_responder_completed++;
  }
  peer.stats.rx_bytes += msg.size();
  Authenticated(peer, source);
  OnAuthenticatedReceived(peer);
  // An initiator whose session nears its end rekeys before the peer must.
  Keypair* current = peer.current.get();
  // The flag allows this only once while it stays set; the age is checked on the current pair,
  // which may be the one just promoted.
  if (current && current->is_initiator && !peer.sent_last_minute_handshake &&
      now - current->created > kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    peer.sent_last_minute_handshake = true;
    SendHandshakeInitiation(peer, false);
  }
  // Session-established handling and staged packets wait until the rotation and the timer updates
  // above are done.
  if (confirmed) {
    SessionEstablished(peer);
    SendStaged(peer);
  }

  // Keepalives return before OnDataReceived, so the data-received timer does not see them.
  if (plain.empty()) {
    verbosef_("%v - Receiving keepalive packet", peer.log_name);
    return {};
  }
  std::optional<PacketHeader> header = ParseHeader(plain);
  if (!header) {
    verbosef_("%v - Received packet that is not a valid IP packet", peer.log_name);
    return {};
  }
  // Authentication is not enough: an inner source outside the peer's allowed IPs is dropped.
  if (!peer.AllowsSource(header->src)) {
    verbosef_("%v - Packet has unallowed src IP (%v)", peer.log_name, header->src.String());
    return {};
  }
  OnDataReceived(peer);
  // The padding is trimmed by the IP header's length: a 100-byte packet arrives as 112 plaintext
  // bytes, and 100 are returned.
  return plain.first(header->length);
}

}  // namespace wireguard
