// The discovery protocol's messages: what two nodes say to each other to find
// and keep direct paths, and the sealed packet that carries one message.
//
// A packet is the 6-byte magic, the sender's 32-byte discovery public key,
// then the NaCl box (24-byte nonce, 16-byte authenticator, ciphertext) of the
// message under the shared key of the two discovery keys. The message is a
// type byte, a version byte and the type's body; integers are big-endian and
// addresses are 16 bytes (IPv4 as ::ffff:a.b.c.d) followed by a 2-byte port.
//
// Pure functions over bytes: no sockets, no clocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "types/key/disco.h"
#include "types/key/node.h"
#include "util/errors.h"
#include "util/netip/netip.h"

namespace disco {

namespace netip = util::netip;

// "LX" and the UTF-8 form of U+1F4AC.
inline constexpr std::array<uint8_t, 6> kMagic = {'L', 'X', 0xF0, 0x9F, 0x92, 0xAC};
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kNonceLen = 24;
// Magic plus sender key: the shortest prefix that is taken for discovery.
inline constexpr size_t kHeaderLen = kMagic.size() + kKeyLen;
// Header, nonce and authenticator: a packet is this plus the plaintext.
inline constexpr size_t kPacketOverhead = kHeaderLen + kNonceLen + 16;
inline constexpr size_t kEndpointLen = 18;  // 16-byte address, 2-byte port
inline constexpr size_t kTxIDLen = 12;
// The packet size of a keyed ping without padding, and the largest sized ping.
inline constexpr size_t kPingPacketLen = kPacketOverhead + 2 + kTxIDLen + kKeyLen;
inline constexpr size_t kMaxPingPacketLen = 1948;

enum class MessageType : uint8_t {
  Ping = 0x01,
  Pong = 0x02,
  CallMeMaybe = 0x03,
  BindUDPRelayEndpoint = 0x04,
  BindUDPRelayEndpointChallenge = 0x05,
  BindUDPRelayEndpointAnswer = 0x06,
  CallMeMaybeVia = 0x07,
  AllocateUDPRelayEndpointRequest = 0x08,
  AllocateUDPRelayEndpointResponse = 0x09,
};

using TxIDBytes = std::array<uint8_t, kTxIDLen>;
TxIDBytes NewTxID();

// Asks the receiver to answer with a Pong to the address the ping came from.
struct Ping {
  TxIDBytes TxID{};
  key::NodePublic NodeKey;  // the sender's; zero: not sent
  size_t Padding = 0;       // zero bytes after the body, to probe a path's size
  friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
  TxIDBytes TxID{};
  netip::AddrPort Src;  // where the ping came from, as the receiver saw it
  friend bool operator==(const Pong&, const Pong&) = default;
};

// Sent through a relay: "these are my endpoints; ping me there".
struct CallMeMaybe {
  std::vector<netip::AddrPort> MyNumber;
  friend bool operator==(const CallMeMaybe&, const CallMeMaybe&) = default;
};

// The body shared by the three messages that bind a peer-relay endpoint.
struct BindUDPRelayEndpointCommon {
  uint32_t VNI = 0;
  uint32_t Generation = 0;
  key::DiscoPublic RemoteKey;
  std::array<uint8_t, 32> Challenge{};
  friend bool operator==(const BindUDPRelayEndpointCommon&, const BindUDPRelayEndpointCommon&) = default;
};
struct BindUDPRelayEndpoint : BindUDPRelayEndpointCommon {};
struct BindUDPRelayEndpointChallenge : BindUDPRelayEndpointCommon {};
struct BindUDPRelayEndpointAnswer : BindUDPRelayEndpointCommon {};

// An endpoint allocated on a peer relay server for two clients.
struct UDPRelayEndpoint {
  key::DiscoPublic ServerDisco;
  std::array<key::DiscoPublic, 2> ClientDisco;
  uint64_t LamportID = 0;
  uint32_t VNI = 0;
  int64_t BindLifetime = 0;         // nanoseconds
  int64_t SteadyStateLifetime = 0;  // nanoseconds
  std::vector<netip::AddrPort> AddrPorts;
  friend bool operator==(const UDPRelayEndpoint&, const UDPRelayEndpoint&) = default;
};

struct CallMeMaybeVia : UDPRelayEndpoint {};

struct AllocateUDPRelayEndpointRequest {
  std::array<key::DiscoPublic, 2> ClientDisco;
  uint32_t Generation = 0;
  friend bool operator==(const AllocateUDPRelayEndpointRequest&, const AllocateUDPRelayEndpointRequest&) = default;
};

struct AllocateUDPRelayEndpointResponse : UDPRelayEndpoint {
  uint32_t Generation = 0;
  friend bool operator==(const AllocateUDPRelayEndpointResponse&, const AllocateUDPRelayEndpointResponse&) = default;
};

using Message = std::variant<Ping, Pong, CallMeMaybe, BindUDPRelayEndpoint, BindUDPRelayEndpointChallenge,
                             BindUDPRelayEndpointAnswer, CallMeMaybeVia, AllocateUDPRelayEndpointRequest,
                             AllocateUDPRelayEndpointResponse>;

MessageType TypeOf(const Message& m);
// The type's name as code says it ("Ping", "CallMeMaybeVia", ...).
std::string_view TypeName(const Message& m);

// Appends the type byte, version 0 and the body.
std::vector<uint8_t>& AppendMarshal(std::vector<uint8_t>& b, const Message& m);
// A message plaintext; "short message" or "unknown message type 0x%02x".
// Fields a newer peer might add are ignored.
util::Result<Message> Parse(std::span<const uint8_t> p);
// A short text for logs ("ping tx=0102030405 padding=0", "call-me-maybe").
std::string MessageSummary(const Message& m);

// Whether a datagram is a discovery packet: long enough to name a sender,
// and starting with the magic.
bool LooksLikeDisco(std::span<const uint8_t> packet);
// The sender's discovery key of a packet that LooksLikeDisco.
key::DiscoPublic Sender(std::span<const uint8_t> packet);
// Appends a whole packet from `sender` carrying `m` sealed under `shared`.
std::vector<uint8_t>& AppendPacket(std::vector<uint8_t>& b, const key::DiscoPublic& sender,
                                   const key::DiscoShared& shared, const Message& m);
// The plaintext of a packet that LooksLikeDisco; nothing when it does not open.
std::optional<std::vector<uint8_t>> Open(std::span<const uint8_t> packet, const key::DiscoShared& shared);

// A packet-capture record of a received plaintext: 1 when it came through a
// relay, the relay sender's node key (zero for UDP), the source port, address
// length and bytes, then the plaintext length and the plaintext (little-endian).
std::vector<uint8_t> ToPCAPFrame(const netip::AddrPort& src, const key::NodePublic& zezeNodeKey,
                                 std::span<const uint8_t> payload);

}  // namespace disco
