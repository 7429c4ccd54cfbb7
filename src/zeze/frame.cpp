/*
 * Encodes and decodes relay frames, each a type byte, a big-endian four-byte payload length, then
 * the payload. The handshake uses three payloads built and checked here: the server greeting
 * (magic then key), the client info (client key then JSON sealed to the server) and the server
 * info (JSON sealed to the client, carrying rate limits). DecodeServerFrame maps each received
 * frame to a message. A bad server info is its only error; short frames of other kinds are logged
 * and, like unknown types, return no message.
 */
#include "zeze/frame.h"

#include <algorithm>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json.hpp>

#include "util/format.h"
#include "util/hostnet.h"
#include "util/json.h"

namespace zeze {

namespace {

// Big-endian: 1048577 becomes 00 10 00 01.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

// Reads the first kKeyLen bytes; every caller checks beforehand that the payload is at least that
// long.
key::NodePublic KeyAt(std::span<const uint8_t> payload) {
  return key::NodePublicFromRaw32(std::span<const uint8_t, kKeyLen>(payload.data(), kKeyLen));
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The "ip:port" text of a 16-byte address and a big-endian port.
std::string IPPortText(std::span<const uint8_t> b) {
  // Needs 18 bytes: a 16-byte IPv6 address, then the port.
  boost::asio::ip::address_v6::bytes_type raw;
  std::copy_n(b.begin(), 16, raw.begin());
  boost::asio::ip::address_v6 v6(raw);
  boost::asio::ip::address addr = v6;
  // IPv4-mapped addresses are turned back into IPv4, so the text shows the dotted form.
  if (v6.is_v4_mapped()) addr = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
  // Bytes 16 and 17 are the port, high byte first, so 01 BB gives 443.
  const uint16_t port = static_cast<uint16_t>(b[16] << 8 | b[17]);
  return util::EndpointString(boost::asio::ip::tcp::endpoint(addr, port));
}

// Missing or null fields keep 0, which Recv reads as no rate limit. A value that is not a number
// fitting uint64_t fails the whole message.
util::Result<ServerInfoMessage> DecodeServerInfo(std::string_view json) {
  auto v = util::json::Parse(json);
  if (!v || !v->is_object()) return util::Errorf("invalid JSON: %v", v ? util::Error::New("not an object") : v.error());
  ServerInfoMessage m;
  const auto& obj = v->as_object();
  auto number = [&](const char* name, uint64_t& out) -> util::Error {
    auto it = obj.find(name);
    if (it == obj.end() || it->value().is_null()) return {};
    boost::system::error_code ec;
    auto n = it->value().to_number<uint64_t>(ec);
    if (ec) return util::Errorf("invalid JSON: %s: %s", name, ec.message());
    out = n;
    return {};
  };
  if (auto err = number("TokenBucketBytesPerSecond", m.TokenBucketBytesPerSecond)) return err;
  if (auto err = number("TokenBucketBytesBurst", m.TokenBucketBytesBurst)) return err;
  return m;
}

}  // namespace

// All parts are summed first because the length goes in the header before any part; the sum is cut
// to 32 bits.
void AppendFrame(std::vector<uint8_t>& out, FrameType type, std::initializer_list<std::span<const uint8_t>> parts) {
  size_t len = 0;
  for (auto p : parts) len += p.size();
  out.reserve(out.size() + kFrameHeaderLen + len);
  out.push_back(static_cast<uint8_t>(type));
  PutU32(out, static_cast<uint32_t>(len));
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
}

// Byte 0 is the type, and bytes 1 to 4 are the big-endian length.
FrameHeader ParseFrameHeader(std::span<const uint8_t, kFrameHeaderLen> header) {
  return FrameHeader{header[0], GetU32(header.data() + 1)};
}

std::vector<uint8_t> ServerKeyPayload(const key::NodePublic& server) {
  std::vector<uint8_t> out;
  out.reserve(kMagicLen + kKeyLen);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  server.AppendTo(out);
  return out;
}

util::Result<key::NodePublic> ParseServerKey(uint8_t type, std::span<const uint8_t> payload) {
  // Only a lower bound on size is checked, so bytes after the key are ignored. A wrong type, a
  // short payload and a wrong magic all give the same error.
  if (type != static_cast<uint8_t>(FrameType::ServerKey) || payload.size() < kMagicLen + kKeyLen ||
      !std::equal(std::begin(kMagic), std::end(kMagic), payload.begin()))
    return util::Error::New("invalid server greeting");
  // A zero key could neither seal nor open anything.
  key::NodePublic k = KeyAt(payload.subspan(kMagicLen));
  if (k.IsZero()) return util::Error::New("invalid server greeting");
  return k;
}

// meshKey, IsProber and AppName are left out when empty or false, while version and CanAckPings
// are always written.
std::string EncodeClientInfo(const ClientInfo& info) {
  util::json::Writer w;
  w.BeginObject();
  if (!info.meshKey.empty()) w.Key("meshKey").String(info.meshKey);
  w.Key("version").Int(info.version);
  w.Key("CanAckPings").Bool(info.CanAckPings);
  if (info.IsProber) w.Key("IsProber").Bool(true);
  if (!info.AppName.empty()) w.Key("AppName").String(info.AppName);
  w.EndObject();
  return w.Take();
}

// version starts at 0, so a missing version reads as 0. Unknown keys and values of the wrong JSON
// type are skipped, and a numeric version is truncated to an int.
util::Result<ClientInfo> DecodeClientInfo(std::string_view json) {
  auto v = util::json::Parse(json);
  if (!v) return util::Errorf("invalid JSON: %v", v.error());
  if (!v->is_object()) return util::Error::New("invalid JSON: not an object");
  ClientInfo info;
  info.version = 0;
  for (const auto& [k, val] : v->as_object()) {
    if (k == "meshKey" && val.is_string()) info.meshKey = std::string(val.as_string());
    else if (k == "version" && val.is_number()) info.version = static_cast<int>(val.to_number<double>());
    else if (k == "CanAckPings" && val.is_bool()) info.CanAckPings = val.as_bool();
    else if (k == "IsProber" && val.is_bool()) info.IsProber = val.as_bool();
    else if (k == "AppName" && val.is_string()) info.AppName = std::string(val.as_string());
  }
  return info;
}

// Empty names pass; every byte must be printable ASCII, from space to tilde, and the length must
// be at most kMaxAppNameLen.
bool ValidAppName(std::string_view name) {
  return name.size() <= kMaxAppNameLen &&
         std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::vector<uint8_t> ClientInfoPayload(const key::NodePrivate& client, const key::NodePublic& server,
                                       const ClientInfo& info) {
  std::vector<uint8_t> out;
  // The key goes in the clear because the server needs it to open the sealed part.
  client.Public().AppendTo(out);
  auto sealed = client.SealTo(server, Bytes(EncodeClientInfo(info)));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

util::Result<OpenedClientInfo> OpenClientInfo(const key::NodePrivate& server, std::span<const uint8_t> payload) {
  // Size bounds and a nonzero key are checked before any attempt to open the box.
  if (payload.size() < kKeyLen) return util::Error::New("short client info frame");
  if (payload.size() > kKeyLen + kMaxInfoLen) return util::Error::New("long client info frame");
  OpenedClientInfo out;
  out.key = KeyAt(payload);
  if (out.key.IsZero()) return util::Error::New("zero client key");
  auto clear = server.OpenFrom(out.key, payload.subspan(kKeyLen));
  if (!clear) return util::Errorf("failed to open naclbox from client key %s", out.key.ShortString());
  auto info = DecodeClientInfo(std::string_view(reinterpret_cast<const char*>(clear->data()), clear->size()));
  if (!info) return info.error();
  out.info = std::move(*info);
  return out;
}

// Zero rates are left out of the JSON, and the decoder reads missing fields as zero, so
// ServerInfoMessage{} comes back as no limit. Unlike client info, no key comes before the sealed
// bytes.
std::vector<uint8_t> ServerInfoPayload(const key::NodePrivate& server, const key::NodePublic& client,
                                       const ServerInfoMessage& info) {
  util::json::Writer w;
  w.BeginObject().Key("version").Int(kProtocolVersion);
  if (info.TokenBucketBytesPerSecond) w.Key("TokenBucketBytesPerSecond").Uint(info.TokenBucketBytesPerSecond);
  if (info.TokenBucketBytesBurst) w.Key("TokenBucketBytesBurst").Uint(info.TokenBucketBytesBurst);
  w.EndObject();
  return server.SealTo(client, Bytes(w.Take()));
}

util::Result<ServerInfoMessage> OpenServerInfo(const key::NodePrivate& client, const key::NodePublic& server,
                                               std::span<const uint8_t> payload) {
  auto fail = [](const util::Error& err) { return util::Errorf("invalid server info frame: %v", err); };
  // Payloads under 24 bytes or over kMaxInfoLen + 24 are refused before opening, and every failure
  // gets the same prefix.
  if (payload.size() < 24) return fail(util::Error::New("short serverInfo frame"));
  if (payload.size() > kMaxInfoLen + 24) return fail(util::Error::New("long serverInfo frame"));
  auto clear = client.OpenFrom(server, payload);
  if (!clear) return fail(util::Errorf("failed to open naclbox from server key %s", server.String()));
  auto info = DecodeServerInfo(std::string_view(reinterpret_cast<const char*>(clear->data()), clear->size()));
  if (!info) return fail(info.error());
  return info;
}

// An empty optional means the frame is dropped and reading goes on; Recv treats any error as
// final.
util::Result<std::optional<ReceivedMessage>> DecodeServerFrame(uint8_t type, std::span<const uint8_t> payload,
                                                               const key::NodePrivate& client,
                                                               const key::NodePublic& server,
                                                               const util::Logf& logf) {
  using Out = std::optional<ReceivedMessage>;
  switch (static_cast<FrameType>(type)) {
    case FrameType::ServerInfo: {
      auto info = OpenServerInfo(client, server, payload);
      if (!info) return info.error();
      return Out(*info);
    }
    case FrameType::RecvPacket:
      if (payload.size() < kKeyLen) {
        logf("[unexpected] dropping short packet from ZEZE server");
        return Out();
      }
      // The data stays a view into the frame payload, not a copy.
      return Out(ReceivedPacket{KeyAt(payload), payload.subspan(kKeyLen)});
    case FrameType::KeepAlive:
      return Out(KeepAliveMessage{});
    case FrameType::PeerGone: {
      if (payload.size() < kKeyLen) {
        logf("[unexpected] dropping short peerGone frame from ZEZE server");
        return Out();
      }
      PeerGoneMessage m{KeyAt(payload), PeerGoneReason::Disconnected};
      // The reason byte is optional, so a frame holding just a key reports Disconnected.
      if (payload.size() > kKeyLen) m.Reason = static_cast<PeerGoneReason>(payload[kKeyLen]);
      return Out(m);
    }
    case FrameType::PeerPresent: {
      if (payload.size() < kKeyLen) {
        logf("[unexpected] dropping short peerPresent frame from ZEZE server");
        return Out();
      }
      PeerPresentMessage m;
      m.Key = KeyAt(payload);
      auto rest = payload.subspan(kKeyLen);
      // After the key come the address and port (18 bytes), a flags byte at 18, a name length at
      // 19, and the name from 20. Each field is read only if the frame reaches it; for example, 25
      // remaining bytes with length 5 yield a five-byte name.
      if (rest.size() >= 18) m.IPPort = IPPortText(rest);
      if (rest.size() >= 19) m.Flags = rest[18];
      if (rest.size() >= 20) {
        const size_t n = rest[19];
        auto name = rest.subspan(20);
        // A name length past the frame end is logged and the name left empty, but the address and
        // flags already read are kept. A name failing ValidAppName is dropped without a log.
        if (n > name.size()) {
          logf("[unexpected] short peerPresent app name from ZEZE server");
        } else {
          std::string text(reinterpret_cast<const char*>(name.data()), n);
          if (ValidAppName(text)) m.AppName = std::move(text);
        }
      }
      return Out(std::move(m));
    }
    case FrameType::Ping:
    case FrameType::Pong: {
      if (payload.size() < kPingLen) {
        logf("[unexpected] dropping short ping frame");
        return Out();
      }
      PingData data;
      // Only the first kPingLen bytes are copied, and any beyond them are ignored.
      std::copy_n(payload.begin(), kPingLen, data.begin());
      if (type == static_cast<uint8_t>(FrameType::Ping)) return Out(PingMessage{data});
      return Out(PongMessage{data});
    }
    case FrameType::Health:
      // The whole payload is the health text, which may be empty.
      return Out(HealthMessage{std::string(reinterpret_cast<const char*>(payload.data()), payload.size())});
    case FrameType::Restarting: {
      if (payload.size() < 8) {
        logf("[unexpected] dropping short server restarting frame");
        return Out();
      }
      // Two big-endian 32-bit millisecond counts at offsets 0 and 4; bytes past the eighth are
      // ignored.
      return Out(ServerRestartingMessage{std::chrono::milliseconds(GetU32(payload.data())),
                                         std::chrono::milliseconds(GetU32(payload.data() + 4))});
    }
    // Any other type yields no message, so Recv skips it.
    default:
      return Out();
  }
}

}  // namespace zeze
