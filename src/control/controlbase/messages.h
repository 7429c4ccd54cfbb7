// The wire layouts of the control transport: the 101-byte initiation, the
// 51-byte response, the error message and the transport frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace controlbase {

enum MessageType : uint8_t {
  kMsgTypeInitiation = 1,
  kMsgTypeResponse = 2,
  kMsgTypeError = 3,
  kMsgTypeRecord = 4,
};

constexpr size_t kHeaderLen = 3;       // type, 2-byte big-endian length
constexpr size_t kMaxMessageSize = 4096;  // a whole frame, header included
constexpr size_t kMaxCiphertextSize = kMaxMessageSize - kHeaderLen;
constexpr size_t kMaxPlaintextSize = kMaxCiphertextSize - 16;  // 4077

// Initiation: version(2) type(1) length(2) | ephemeral(32) | machine key(32+16) | tag(16).
constexpr size_t kInitiationHeaderLen = 5;
constexpr size_t kInitiationPayloadLen = 96;
constexpr size_t kInitiationLen = kInitiationHeaderLen + kInitiationPayloadLen;  // 101
constexpr size_t kInitEphemeralOffset = 5;
constexpr size_t kInitMachineKeyOffset = 37;
constexpr size_t kInitTagOffset = 85;
using InitiationMessage = std::array<uint8_t, kInitiationLen>;

// Response: type(1) length(2) | ephemeral(32) | tag(16).
constexpr size_t kResponsePayloadLen = 48;
constexpr size_t kResponseLen = kHeaderLen + kResponsePayloadLen;  // 51
constexpr size_t kRespEphemeralOffset = 3;
constexpr size_t kRespTagOffset = 35;
using ResponseMessage = std::array<uint8_t, kResponseLen>;

inline void PutUint16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint16_t GetUint16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// "Lanternix Control Protocol v" followed by the version in decimal.
std::string ProtocolVersionPrologue(uint16_t version);

// The error message a server sends in place of a response (type 3). Texts
// longer than a length field can say are cut short.
std::vector<uint8_t> ErrorMessage(std::string_view text);

}  // namespace controlbase
