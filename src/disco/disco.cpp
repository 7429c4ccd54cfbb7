#include "disco/disco.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "util/format.h"

namespace disco {

namespace {

const util::Error& errShort() {
  static const util::Error e = util::Error::New("short message");
  return e;
}

constexpr size_t kBindCommonLen = 4 + 4 + kKeyLen + 32;
constexpr size_t kRelayEndpointFixedLen = 3 * kKeyLen + 8 + 4 + 8 + 8;

// Writing.

void putU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void putU64(std::vector<uint8_t>& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
template <size_t N>
void putBytes(std::vector<uint8_t>& b, const std::array<uint8_t, N>& a) {
  b.insert(b.end(), a.begin(), a.end());
}
void putAddrPort(std::vector<uint8_t>& b, const netip::AddrPort& ap) {
  std::array<uint8_t, 16> a{};
  if (ap.addr().Is4()) {
    a[10] = a[11] = 0xff;
    const auto v4 = ap.addr().As4();
    std::copy(v4.begin(), v4.end(), a.begin() + 12);
  } else if (ap.addr().Is6()) {
    a = ap.addr().As16();  // copied before the temporary goes
  }
  putBytes(b, a);
  b.push_back(static_cast<uint8_t>(ap.port() >> 8));
  b.push_back(static_cast<uint8_t>(ap.port()));
}
void putBindCommon(std::vector<uint8_t>& b, const BindUDPRelayEndpointCommon& m) {
  putU32(b, m.VNI);
  putU32(b, m.Generation);
  putBytes(b, m.RemoteKey.Raw());
  putBytes(b, m.Challenge);
}
void putRelayEndpoint(std::vector<uint8_t>& b, const UDPRelayEndpoint& e) {
  putBytes(b, e.ServerDisco.Raw());
  putBytes(b, e.ClientDisco[0].Raw());
  putBytes(b, e.ClientDisco[1].Raw());
  putU64(b, e.LamportID);
  putU32(b, e.VNI);
  putU64(b, static_cast<uint64_t>(e.BindLifetime));
  putU64(b, static_cast<uint64_t>(e.SteadyStateLifetime));
  for (const auto& ap : e.AddrPorts) putAddrPort(b, ap);
}

// Reading: a cursor over a body whose length the caller has checked.

struct reader {
  std::span<const uint8_t> p;
  uint32_t u32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | p[i];
    p = p.subspan(4);
    return v;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | p[i];
    p = p.subspan(8);
    return v;
  }
  template <size_t N>
  std::array<uint8_t, N> bytes() {
    std::array<uint8_t, N> a;
    std::copy_n(p.begin(), N, a.begin());
    p = p.subspan(N);
    return a;
  }
  key::DiscoPublic discoKey() {
    auto k = key::DiscoPublicFromRaw32(p.first<kKeyLen>());
    p = p.subspan(kKeyLen);
    return k;
  }
  netip::AddrPort addrPort() {
    const auto a = bytes<16>();
    const uint16_t port = static_cast<uint16_t>(p[0] << 8 | p[1]);
    p = p.subspan(2);
    return {netip::Addr::V6(a).Unmap(), port};
  }
  std::vector<netip::AddrPort> addrPorts() {
    std::vector<netip::AddrPort> out;
    out.reserve(p.size() / kEndpointLen);
    while (p.size() >= kEndpointLen) out.push_back(addrPort());
    return out;
  }
};

util::Result<Message> parsePing(std::span<const uint8_t> body) {
  if (body.size() < kTxIDLen) return errShort();
  reader r{body};
  Ping m;
  m.TxID = r.bytes<kTxIDLen>();
  m.Padding = r.p.size();
  if (r.p.size() >= kKeyLen) {
    auto k = key::NodePublicFromRaw32(r.p.first<kKeyLen>());
    if (!k.IsZero()) {
      m.NodeKey = k;
      m.Padding -= kKeyLen;
    }
  }
  return Message(m);
}

util::Result<Message> parsePong(std::span<const uint8_t> body) {
  if (body.size() < kTxIDLen + kEndpointLen) return errShort();
  reader r{body};
  Pong m;
  m.TxID = r.bytes<kTxIDLen>();
  m.Src = r.addrPort();
  return Message(m);
}

Message parseCallMeMaybe(uint8_t version, std::span<const uint8_t> body) {
  CallMeMaybe m;
  if (version != 0 || body.empty() || body.size() % kEndpointLen != 0) return m;
  m.MyNumber = reader{body}.addrPorts();
  return m;
}

template <typename T>
util::Result<Message> parseBind(std::span<const uint8_t> body) {
  if (body.size() < kBindCommonLen) return errShort();
  reader r{body};
  T m;
  m.VNI = r.u32();
  m.Generation = r.u32();
  m.RemoteKey = r.discoKey();
  m.Challenge = r.bytes<32>();
  return Message(m);
}

util::Error readRelayEndpoint(std::span<const uint8_t> body, UDPRelayEndpoint& e) {
  if (body.size() < kRelayEndpointFixedLen + kEndpointLen || (body.size() - kRelayEndpointFixedLen) % kEndpointLen) {
    return errShort();
  }
  reader r{body};
  e.ServerDisco = r.discoKey();
  e.ClientDisco[0] = r.discoKey();
  e.ClientDisco[1] = r.discoKey();
  e.LamportID = r.u64();
  e.VNI = r.u32();
  e.BindLifetime = static_cast<int64_t>(r.u64());
  e.SteadyStateLifetime = static_cast<int64_t>(r.u64());
  e.AddrPorts = r.addrPorts();
  return {};
}

util::Result<Message> parseCallMeMaybeVia(uint8_t version, std::span<const uint8_t> body) {
  CallMeMaybeVia m;
  if (version != 0) return Message(m);
  if (util::Error err = readRelayEndpoint(body, m)) return err;
  return Message(m);
}

util::Result<Message> parseAllocRequest(uint8_t version, std::span<const uint8_t> body) {
  AllocateUDPRelayEndpointRequest m;
  if (version != 0) return Message(m);
  if (body.size() < 2 * kKeyLen + 4) return errShort();
  reader r{body};
  m.ClientDisco[0] = r.discoKey();
  m.ClientDisco[1] = r.discoKey();
  m.Generation = r.u32();
  return Message(m);
}

util::Result<Message> parseAllocResponse(uint8_t version, std::span<const uint8_t> body) {
  AllocateUDPRelayEndpointResponse m;
  if (version != 0) return Message(m);
  if (body.size() < 4) return errShort();
  reader r{body};
  m.Generation = r.u32();
  if (util::Error err = readRelayEndpoint(r.p, m)) return err;
  return Message(m);
}

template <class... Fs>
struct overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace

TxIDBytes NewTxID() {
  TxIDBytes t;
  randombytes_buf(t.data(), t.size());
  return t;
}

MessageType TypeOf(const Message& m) { return static_cast<MessageType>(m.index() + 1); }

std::string_view TypeName(const Message& m) {
  static constexpr std::string_view names[] = {"Ping",
                                                "Pong",
                                                "CallMeMaybe",
                                                "BindUDPRelayEndpoint",
                                                "BindUDPRelayEndpointChallenge",
                                                "BindUDPRelayEndpointAnswer",
                                                "CallMeMaybeVia",
                                                "AllocateUDPRelayEndpointRequest",
                                                "AllocateUDPRelayEndpointResponse"};
  return names[m.index()];
}

std::vector<uint8_t>& AppendMarshal(std::vector<uint8_t>& b, const Message& m) {
  b.push_back(static_cast<uint8_t>(TypeOf(m)));
  b.push_back(0);
  std::visit(overloaded{
                 [&](const Ping& p) {
                   putBytes(b, p.TxID);
                   if (!p.NodeKey.IsZero()) putBytes(b, p.NodeKey.Raw());
                   b.insert(b.end(), p.Padding, 0);
                 },
                 [&](const Pong& p) {
                   putBytes(b, p.TxID);
                   putAddrPort(b, p.Src);
                 },
                 [&](const CallMeMaybe& c) {
                   for (const auto& ap : c.MyNumber) putAddrPort(b, ap);
                 },
                 [&](const BindUDPRelayEndpointCommon& c) { putBindCommon(b, c); },
                 [&](const CallMeMaybeVia& v) { putRelayEndpoint(b, v); },
                 [&](const AllocateUDPRelayEndpointRequest& r) {
                   putBytes(b, r.ClientDisco[0].Raw());
                   putBytes(b, r.ClientDisco[1].Raw());
                   putU32(b, r.Generation);
                 },
                 [&](const AllocateUDPRelayEndpointResponse& r) {
                   putU32(b, r.Generation);
                   putRelayEndpoint(b, r);
                 },
             },
             m);
  return b;
}

util::Result<Message> Parse(std::span<const uint8_t> p) {
  if (p.size() < 2) return errShort();
  const uint8_t type = p[0], version = p[1];
  const auto body = p.subspan(2);
  switch (static_cast<MessageType>(type)) {
    case MessageType::Ping: return parsePing(body);
    case MessageType::Pong: return parsePong(body);
    case MessageType::CallMeMaybe: return parseCallMeMaybe(version, body);
    case MessageType::BindUDPRelayEndpoint: return parseBind<BindUDPRelayEndpoint>(body);
    case MessageType::BindUDPRelayEndpointChallenge: return parseBind<BindUDPRelayEndpointChallenge>(body);
    case MessageType::BindUDPRelayEndpointAnswer: return parseBind<BindUDPRelayEndpointAnswer>(body);
    case MessageType::CallMeMaybeVia: return parseCallMeMaybeVia(version, body);
    case MessageType::AllocateUDPRelayEndpointRequest: return parseAllocRequest(version, body);
    case MessageType::AllocateUDPRelayEndpointResponse: return parseAllocResponse(version, body);
  }
  return util::Errorf("unknown message type 0x%02x", type);
}

std::string MessageSummary(const Message& m) {
  return std::visit(overloaded{
                        [](const Ping& p) {
                          return util::Sprintf("ping tx=%x padding=%v", std::span(p.TxID).first(6), p.Padding);
                        },
                        [](const Pong& p) { return util::Sprintf("pong tx=%x", std::span(p.TxID).first(6)); },
                        [](const CallMeMaybe&) { return std::string("call-me-maybe"); },
                        [](const BindUDPRelayEndpoint&) { return std::string("bind-udp-relay-endpoint"); },
                        [](const BindUDPRelayEndpointChallenge&) {
                          return std::string("bind-udp-relay-endpoint-challenge");
                        },
                        [](const BindUDPRelayEndpointAnswer&) { return std::string("bind-udp-relay-endpoint-answer"); },
                        [](const CallMeMaybeVia&) { return std::string("call-me-maybe-via"); },
                        [](const AllocateUDPRelayEndpointRequest&) {
                          return std::string("allocate-udp-relay-endpoint-request");
                        },
                        [](const AllocateUDPRelayEndpointResponse&) {
                          return std::string("allocate-udp-relay-endpoint-response");
                        },
                    },
                    m);
}

bool LooksLikeDisco(std::span<const uint8_t> packet) {
  return packet.size() >= kHeaderLen && std::equal(kMagic.begin(), kMagic.end(), packet.begin());
}

key::DiscoPublic Sender(std::span<const uint8_t> packet) {
  return key::DiscoPublicFromRaw32(packet.subspan(kMagic.size()).first<kKeyLen>());
}

std::vector<uint8_t>& AppendPacket(std::vector<uint8_t>& b, const key::DiscoPublic& sender,
                                   const key::DiscoShared& shared, const Message& m) {
  b.insert(b.end(), kMagic.begin(), kMagic.end());
  sender.AppendTo(b);
  std::vector<uint8_t> plain;
  plain.reserve(64);
  AppendMarshal(plain, m);
  const auto sealed = shared.Seal(plain);
  b.insert(b.end(), sealed.begin(), sealed.end());
  return b;
}

std::optional<std::vector<uint8_t>> Open(std::span<const uint8_t> packet, const key::DiscoShared& shared) {
  if (!LooksLikeDisco(packet)) return std::nullopt;
  return shared.Open(packet.subspan(kHeaderLen));
}

std::vector<uint8_t> ToPCAPFrame(const netip::AddrPort& src, const key::NodePublic& zezeNodeKey,
                                 std::span<const uint8_t> payload) {
  std::vector<uint8_t> b;
  b.reserve(1 + kKeyLen + 2 + 2 + 16 + 2 + payload.size());
  const bool viaRelay = !zezeNodeKey.IsZero();
  b.push_back(viaRelay ? 1 : 0);
  putBytes(b, zezeNodeKey.Raw());
  const auto putLE16 = [&](size_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  };
  putLE16(src.port());
  const netip::Addr ip = src.addr();
  std::vector<uint8_t> addr;
  if (ip.Is4()) {
    const auto a = ip.As4();
    addr.assign(a.begin(), a.end());
  } else if (ip.Is6()) {
    addr.assign(ip.As16().begin(), ip.As16().end());
  }
  putLE16(addr.size());
  b.insert(b.end(), addr.begin(), addr.end());
  putLE16(payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

}  // namespace disco
