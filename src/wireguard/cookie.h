// The MAC and cookie layer around handshake messages. MAC1 proves that the
// sender knows our public key; MAC2, keyed with a cookie that only the holder
// of a source address can obtain, is demanded while we are under load.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "wireguard/clock.h"
#include "wireguard/crypto.h"
#include "wireguard/key.h"
#include "wireguard/messages.h"

namespace wireguard {



// Our side: checks the MACs of messages sent to us and makes cookie replies.
class CookieChecker {
 public:
  explicit CookieChecker(const Key& our_public_key);

  bool CheckMac1(std::span<const uint8_t> msg) const;
  // `source` is the byte form of the sender's address.
  bool CheckMac2(std::span<const uint8_t> msg, Bytes source, Mono now);
  // A cookie reply to `msg` (whose MAC1 has been checked) for its sender.
  std::array<uint8_t, kCookieReplySize> MakeReply(std::span<const uint8_t> msg, uint32_t receiver,
                                                  Bytes source, Mono now);

 private:
  Mac CookieFor(Bytes source, Mono now);

  Hash mac1_key_;
  Key cookie_key_;
  Key secret_{};
  std::optional<Mono> secret_set_;
};

// The peer's side: stamps our messages to that peer with MACs and keeps the
// cookie the peer last gave us.
class CookieGenerator {
 public:
  explicit CookieGenerator(const Key& peer_public_key);

  // Writes MAC1 and MAC2 into the last 32 bytes of `msg`.
  void AddMacs(std::span<uint8_t> msg, Mono now);
  // Takes the cookie out of a reply to the last message we stamped.
  bool ConsumeReply(std::span<const uint8_t> reply, Mono now);

 private:
  Hash mac1_key_;
  Key cookie_key_;
  std::optional<Mac> last_mac1_;
  std::optional<Mac> cookie_;
  Mono cookie_set_{};
};

}  // namespace wireguard
