// Wire layout of the four message types and the protocol's constants.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace wireguard {

enum MessageType : uint32_t {
  kMessageInitiation = 1,
  kMessageResponse = 2,
  kMessageCookieReply = 3,
  kMessageTransport = 4,
};

// Handshake initiation: type(4) sender(4) ephemeral(32) static(32+16)
// timestamp(12+16) mac1(16) mac2(16).
inline constexpr size_t kInitiationSize = 148;
inline constexpr size_t kInitiationSenderOffset = 4;
inline constexpr size_t kInitiationEphemeralOffset = 8;
inline constexpr size_t kInitiationStaticOffset = 40;
inline constexpr size_t kInitiationTimestampOffset = 88;
// Handshake response: type(4) sender(4) receiver(4) ephemeral(32) empty(0+16)
// mac1(16) mac2(16).
inline constexpr size_t kResponseSize = 92;
inline constexpr size_t kResponseSenderOffset = 4;
inline constexpr size_t kResponseReceiverOffset = 8;
inline constexpr size_t kResponseEphemeralOffset = 12;
inline constexpr size_t kResponseEmptyOffset = 44;
// Cookie reply: type(4) receiver(4) nonce(24) cookie(16+16).
inline constexpr size_t kCookieReplySize = 64;
inline constexpr size_t kCookieReplyReceiverOffset = 4;
inline constexpr size_t kCookieReplyNonceOffset = 8;
inline constexpr size_t kCookieReplyCookieOffset = 32;
// Transport: type(4) receiver(4) counter(8) then the sealed, padded packet.
inline constexpr size_t kTransportHeaderSize = 16;
inline constexpr size_t kTransportReceiverOffset = 4;
inline constexpr size_t kTransportCounterOffset = 8;
inline constexpr size_t kTransportMinSize = kTransportHeaderSize + 16;

inline constexpr size_t kMacSize = 16;
inline constexpr size_t kPaddingMultiple = 16;
// Room the bind may use in front of every datagram we hand it.
inline constexpr size_t kSendHeadroom = 8;
// The largest inner packet we carry (an IP packet cannot be longer).
inline constexpr size_t kMaxPacketSize = 65535;

// Where a message's two MACs sit: both cover everything in front of them.
inline constexpr size_t Mac1Offset(size_t size) { return size - 2 * kMacSize; }
inline constexpr size_t Mac2Offset(size_t size) { return size - kMacSize; }

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
inline constexpr Duration kRekeyAfterTime = 120s;
inline constexpr Duration kRejectAfterTime = 180s;
inline constexpr Duration kRekeyAttemptTime = 90s;
inline constexpr Duration kRekeyTimeout = 5s;
inline constexpr Duration kRekeyTimeoutJitterMax = 334ms;
inline constexpr Duration kKeepaliveTimeout = 10s;
inline constexpr Duration kCookieRefreshTime = 120s;
inline constexpr Duration kHandshakeInitiationRate = 20ms;
// A peer with no new handshake for this long loses all its key material.
inline constexpr Duration kZeroKeysAfter = 3 * kRejectAfterTime;
// How long a responder keeps answering with cookies after it was last loaded.
inline constexpr Duration kUnderLoadAfterTime = 1s;

inline uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t LoadLE64(const uint8_t* p) { return LoadLE32(p) | uint64_t(LoadLE32(p + 4)) << 32; }
inline void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, static_cast<uint32_t>(v));
  StoreLE32(p + 4, static_cast<uint32_t>(v >> 32));
}

}  // namespace wireguard
