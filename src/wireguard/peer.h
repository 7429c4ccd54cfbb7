// Everything the device keeps about one peer: its configuration, the
// handshake in flight, up to three key pairs, the timers and statistics.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/time.h"
#include "wireguard/bind.h"
#include "wireguard/clock.h"
#include "wireguard/cookie.h"
#include "wireguard/ip.h"
#include "wireguard/keypair.h"
#include "wireguard/noise.h"
#include "wireguard/tai64n.h"

namespace wireguard {

// The session states a peer reports, in the order of their values.
enum class PeerSessionState : int {
  kNoSession = 0,      // no keys: new, or its keys were erased
  kHandshaking = 1,    // an initiation is out and no session stands
  kEstablished = 2,    // a handshake completed
  kHandshakeFailed = 3,  // no answer within the rekey attempt time
};

struct PeerStats {
  uint64_t rx_bytes = 0;
  uint64_t tx_bytes = 0;
  util::Time last_handshake;  // zero until a handshake completes
};

struct Peer {
  explicit Peer(const Key& public_key)
      : public_key(public_key), log_name(PeerLogName(public_key)), cookies(public_key) {}
  ~Peer() {
    handshake.Clear();
    SecureZero(preshared_key);
  }

  const Key public_key;
  const std::string log_name;
  Key preshared_key{};
  std::vector<Prefix> allowed_ips;
  EndpointPtr endpoint;

  Handshake handshake;
  CookieGenerator cookies;
  // `next` is a responder's session that the initiator has not used yet;
  // `previous` still opens late packets of the session before `current`.
  std::unique_ptr<Keypair> previous, current, next;

  // Packets waiting for a session, oldest first.
  std::deque<std::vector<uint8_t>> staged;

  // Timers; empty when not armed.
  std::optional<Mono> retransmit_handshake_at;
  std::optional<Mono> send_keepalive_at;
  std::optional<Mono> new_handshake_at;
  std::optional<Mono> zero_keys_at;
  bool keepalive_owed_again = false;
  int handshake_attempts = 0;
  std::optional<Mono> last_sent_handshake;
  bool sent_last_minute_handshake = false;
  bool handshake_marked = false;

  // Replay and flood protection of initiations received.
  Timestamp last_timestamp{};
  std::optional<Mono> last_initiation_consumed;

  PeerSessionState session_state = PeerSessionState::kNoSession;
  PeerStats stats;

  bool AllowsSource(const IPAddr& ip) const {
    for (const Prefix& p : allowed_ips)
      if (p.Contains(ip)) return true;
    return false;
  }
};

}  // namespace wireguard
