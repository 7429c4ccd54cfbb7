// The relay's wire format: typed, length-prefixed frames (1-byte type,
// 4-byte big-endian payload length, payload), the greeting and the sealed
// information records the two sides exchange. Pure functions over bytes; the
// connection code on both sides is built on them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/key/node.h"
#include "util/errors.h"
#include "util/logger.h"

namespace zeze {

enum class FrameType : uint8_t {
  ServerKey = 0x01,
  ClientInfo = 0x02,
  ServerInfo = 0x03,
  SendPacket = 0x04,
  RecvPacket = 0x05,
  KeepAlive = 0x06,
  NotePreferred = 0x07,
  PeerGone = 0x08,
  PeerPresent = 0x09,
  WatchConns = 0x10,
  Ping = 0x12,
  Pong = 0x13,
  Health = 0x14,
  Restarting = 0x15,
};

inline constexpr int kProtocolVersion = 2;
inline constexpr size_t kFrameHeaderLen = 5;
inline constexpr size_t kKeyLen = 32;
inline constexpr size_t kMagicLen = 8;
inline constexpr uint8_t kMagic[kMagicLen] = {'Z', 'E', 'Z', 'E', 0xF0, 0x9F, 0x94, 0x91};
inline constexpr size_t kMaxFrameWrite = 10 << 20;   // what we ever write
inline constexpr size_t kMaxFrameRead = 1 << 20;     // what we accept after the handshake
inline constexpr size_t kMaxServerKeyFrame = 1024;   // the greeting
inline constexpr size_t kMaxPacketSize = 64 << 10;   // one packet to a peer
inline constexpr size_t kMaxInfoLen = 1 << 20;       // sealed client/server information
inline constexpr size_t kPingLen = 8;
inline constexpr size_t kMaxAppNameLen = 32;

enum class PeerGoneReason : uint8_t { Disconnected = 0, NotHere = 1 };

using PingData = std::array<uint8_t, kPingLen>;

// The messages a receive hands out. Packet data points into the reader's
// buffer and is valid only until the next receive.
struct ReceivedPacket {
  key::NodePublic Source;
  std::span<const uint8_t> Data;
};
struct PeerGoneMessage {
  key::NodePublic Peer;
  PeerGoneReason Reason = PeerGoneReason::Disconnected;
};
struct PeerPresentMessage {
  key::NodePublic Key;
  std::string IPPort;  // "ip:port", empty when not given
  uint8_t Flags = 0;
  std::string AppName;
};
struct KeepAliveMessage {};
struct PingMessage {
  PingData Data{};
};
struct PongMessage {
  PingData Data{};
};
struct HealthMessage {
  std::string Problem;  // empty: healthy
};
struct ServerInfoMessage {
  uint64_t TokenBucketBytesPerSecond = 0;
  uint64_t TokenBucketBytesBurst = 0;
};
struct ServerRestartingMessage {
  std::chrono::milliseconds ReconnectIn{};
  std::chrono::milliseconds TryFor{};
};
using ReceivedMessage = std::variant<ReceivedPacket, PeerGoneMessage, PeerPresentMessage, KeepAliveMessage,
                                     PingMessage, PongMessage, HealthMessage, ServerInfoMessage,
                                     ServerRestartingMessage>;

struct FrameHeader {
  uint8_t type = 0;
  uint32_t length = 0;
};

// Appends one whole frame (header and the concatenation of `parts`).
void AppendFrame(std::vector<uint8_t>& out, FrameType type, std::initializer_list<std::span<const uint8_t>> parts);
FrameHeader ParseFrameHeader(std::span<const uint8_t, kFrameHeaderLen> header);

// The payload of the server's greeting.
std::vector<uint8_t> ServerKeyPayload(const key::NodePublic& server);
// The server key of a greeting frame, or "invalid server greeting".
util::Result<key::NodePublic> ParseServerKey(uint8_t type, std::span<const uint8_t> payload);

// What a client tells the server about itself.
struct ClientInfo {
  std::string meshKey;  // text form; left out when empty
  int version = kProtocolVersion;
  bool CanAckPings = false;
  bool IsProber = false;
  std::string AppName;
};
// The JSON form, keys in the order the server's reader expects.
std::string EncodeClientInfo(const ClientInfo& info);
util::Result<ClientInfo> DecodeClientInfo(std::string_view json);
// Whether a client's application name may be sent: at most 32 printable ASCII characters.
bool ValidAppName(std::string_view name);

// The client-information frame's payload: our key, then the sealed JSON.
std::vector<uint8_t> ClientInfoPayload(const key::NodePrivate& client, const key::NodePublic& server,
                                       const ClientInfo& info);
// The server's side of the above: the client's key and its information.
struct OpenedClientInfo {
  key::NodePublic key;
  ClientInfo info;
};
util::Result<OpenedClientInfo> OpenClientInfo(const key::NodePrivate& server, std::span<const uint8_t> payload);

std::vector<uint8_t> ServerInfoPayload(const key::NodePrivate& server, const key::NodePublic& client,
                                       const ServerInfoMessage& info);
// The server information sealed to `client`, or "invalid server info frame: ...".
util::Result<ServerInfoMessage> OpenServerInfo(const key::NodePrivate& client, const key::NodePublic& server,
                                               std::span<const uint8_t> payload);

// Decodes a frame a client received after the handshake. Nothing (after
// logging short frames) means the frame is skipped; an error ends the
// connection. `client` and `server` open the server information.
util::Result<std::optional<ReceivedMessage>> DecodeServerFrame(uint8_t type, std::span<const uint8_t> payload,
                                                               const key::NodePrivate& client,
                                                               const key::NodePublic& server,
                                                               const util::Logf& logf);

}  // namespace zeze
