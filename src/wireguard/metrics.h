// The device's counters, shared with whoever exports them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace wireguard {

// Every counter is an atomic, so it can be incremented and exported concurrently without a lock.
struct Metrics {
  std::atomic<uint64_t> initiation_tx_attempt_initial{0};
  std::atomic<uint64_t> initiation_tx_attempt_retry{0};
  std::atomic<uint64_t> response_tx_attempt{0};
  std::atomic<uint64_t> cookie_reply_tx_attempt{0};
  std::atomic<uint64_t> handshake_initiator_completed{0};
  std::atomic<uint64_t> handshake_responder_completed{0};
  std::atomic<uint64_t> transport_rx_dropped_replay{0};

  // Each counter under its exported name.
  std::vector<std::pair<std::string_view, uint64_t>> Values() const {
    // Each counter is loaded separately, so the list is not a snapshot of one instant. A counter
    // incremented mid-call may show its new value next to others that show old ones. The names are
    // string literals, so the views stay valid after the call returns.
    return {
        {"wireguard_message_initiation_tx_attempt_initial", initiation_tx_attempt_initial.load()},
        {"wireguard_message_initiation_tx_attempt_retry", initiation_tx_attempt_retry.load()},
        {"wireguard_message_response_tx_attempt", response_tx_attempt.load()},
        {"wireguard_message_cookie_reply_tx_attempt", cookie_reply_tx_attempt.load()},
        {"wireguard_handshake_initiator_completed", handshake_initiator_completed.load()},
        {"wireguard_handshake_responder_completed", handshake_responder_completed.load()},
        {"wireguard_message_transport_rx_dropped_replay", transport_rx_dropped_replay.load()},
    };
  }
};

}  // namespace wireguard
