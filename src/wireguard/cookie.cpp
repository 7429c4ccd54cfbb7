/*
 * Implements the MAC and cookie layer for handshake messages. CookieChecker is keyed from our
 * public key. It verifies MAC1, verifies MAC2 against a cookie derived from a periodically rotated
 * random secret and the sender's address, and seals cookie replies. CookieGenerator is keyed from
 * the peer's public key. It stamps outgoing messages, remembers the last MAC1 so that a reply to
 * that message can be opened, and uses the cookie from the reply while it is still fresh.
 */
#include "wireguard/cookie.h"

#include <cstring>

namespace wireguard {
namespace {

constexpr char kLabelMac1[] = "mac1----";
constexpr char kLabelCookie[] = "cookie--";

Hash LabelledKey(const char* label, const Key& key) {
  // Hashes the label's first 8 bytes followed by the key; both labels are exactly 8 characters.
  return Blake2s({Bytes(reinterpret_cast<const uint8_t*>(label), 8), key});
}

Bytes Before(std::span<const uint8_t> msg, size_t offset) { return msg.first(offset); }

}  // namespace

CookieChecker::CookieChecker(const Key& our_public_key)
    : mac1_key_(LabelledKey(kLabelMac1, our_public_key)),
      cookie_key_(LabelledKey(kLabelCookie, our_public_key)) {}

bool CookieChecker::CheckMac1(std::span<const uint8_t> msg) const {
  // A shorter message cannot hold the two MACs.
  if (msg.size() < 2 * kMacSize) return false;
  size_t at = Mac1Offset(msg.size());
  // MAC1 covers every byte before it.
  Mac mac = Blake2sMac(mac1_key_, Before(msg, at));
  return Equal(mac, msg.subspan(at, kMacSize));
}

Mac CookieChecker::CookieFor(Bytes source, Mono now) {
  // The secret is drawn on first use and redrawn once it is kCookieRefreshTime old, which
  // invalidates every cookie handed out before.
  if (!secret_set_ || now - *secret_set_ >= kCookieRefreshTime) {
    RandomBytes(secret_);
    secret_set_ = now;
  }
  return Blake2sMac(secret_, source);
}

bool CookieChecker::CheckMac2(std::span<const uint8_t> msg, Bytes source, Mono now) {
  if (msg.size() < 2 * kMacSize) return false;
  // The cookie depends on the current secret, which rotates every two minutes.
  Mac cookie = CookieFor(source, now);
  size_t at = Mac2Offset(msg.size());
  // MAC2 covers the message up to its own offset, MAC1 included.
  Mac mac = Blake2sMac(cookie, Before(msg, at));
  return Equal(mac, msg.subspan(at, kMacSize));
}

std::array<uint8_t, kCookieReplySize> CookieChecker::MakeReply(std::span<const uint8_t> msg,
                                                               uint32_t receiver, Bytes source,
                                                               Mono now) {
  std::array<uint8_t, kCookieReplySize> reply{};
  StoreLE32(reply.data(), kMessageCookieReply);
  StoreLE32(reply.data() + kCookieReplyReceiverOffset, receiver);
  std::array<uint8_t, 24> nonce;
  RandomBytes(nonce);
  std::memcpy(reply.data() + kCookieReplyNonceOffset, nonce.data(), nonce.size());
  Mac cookie = CookieFor(source, now);
  Bytes mac1 = msg.subspan(Mac1Offset(msg.size()), kMacSize);
  // The message's MAC1 is the associated data, so only a sender holding that MAC1 can open the
  // reply; the sealed output is the cookie followed by the tag.
  XAeadSeal(cookie_key_, nonce, cookie, mac1,
            std::span(reply).subspan(kCookieReplyCookieOffset, kMacSize + kAeadTagSize));
  return reply;
}

CookieGenerator::CookieGenerator(const Key& peer_public_key)
    : mac1_key_(LabelledKey(kLabelMac1, peer_public_key)),
      cookie_key_(LabelledKey(kLabelCookie, peer_public_key)) {}

void CookieGenerator::AddMacs(std::span<uint8_t> msg, Mono now) {
  size_t mac1_at = Mac1Offset(msg.size()), mac2_at = Mac2Offset(msg.size());
  Mac mac1 = Blake2sMac(mac1_key_, Before(msg, mac1_at));
  std::memcpy(msg.data() + mac1_at, mac1.data(), kMacSize);
  // This MAC1 is kept so that ConsumeReply can use it to open a reply to this message.
  last_mac1_ = mac1;
  // A cookie is good for as long as the peer keeps its secret; past that we
  // send a zero MAC2 and wait for a fresh cookie if the peer still wants one.
  Mac mac2{};
  // MAC2's input includes MAC1, so MAC1 must be written first.
  if (cookie_ && now - cookie_set_ < kCookieRefreshTime) mac2 = Blake2sMac(*cookie_, Before(msg, mac2_at));
  std::memcpy(msg.data() + mac2_at, mac2.data(), kMacSize);
}

bool CookieGenerator::ConsumeReply(std::span<const uint8_t> reply, Mono now) {
  // Without a stamped message, there is no message the reply could belong to.
  if (reply.size() != kCookieReplySize || !last_mac1_) return false;
  std::array<uint8_t, 24> nonce;
  std::memcpy(nonce.data(), reply.data() + kCookieReplyNonceOffset, nonce.size());
  Mac cookie;
  if (!XAeadOpen(cookie_key_, nonce, reply.subspan(kCookieReplyCookieOffset, kMacSize + kAeadTagSize),
                 *last_mac1_, cookie)) {
    return false;
  }
  cookie_ = cookie;
  cookie_set_ = now;
  // One reply per message: a replayed reply must not refresh the cookie.
  last_mac1_.reset();
  return true;
}

}  // namespace wireguard
