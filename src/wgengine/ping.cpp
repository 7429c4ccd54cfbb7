// Diagnostic pings from the engine: ICMP echo requests and LXMP pings
// injected towards a peer, answered through the TUN wrapper's callbacks.
#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include "net/lxtun/wrapper.h"
#include "net/packet/lxmp.h"
#include "net/packet/packet.h"
#include "wgengine/userspace.h"

namespace wgengine {

namespace {

using namespace std::chrono_literals;
// A ping unanswered after this long is removed from its table and its callback never runs.
constexpr auto kPingTimeout = 10s;

// Folds the bytes big-endian into one number: {0x01,0x02,0x03,0x04} gives 0x01020304. ICMP ids
// fill the low 32 bits and LXMP data all 64.
uint64_t KeyOf(std::span<const uint8_t> b) {
  uint64_t k = 0;
  for (uint8_t c : b) k = k << 8 | c;
  return k;
}

// An echo request from `src` to `dst` whose identifier and sequence number
// carry `id`.
std::vector<uint8_t> EchoRequest(util::netip::Addr src, util::netip::Addr dst, std::array<uint8_t, 4> id) {
  std::vector<uint8_t> b;
  if (dst.Is4()) {
    b.assign(28, 0);
    b[0] = 0x45;
    b[3] = 28;
    b[8] = 64;
    b[9] = 1;  // ICMP
    const auto s = src.As4(), d = dst.As4();
    std::copy(s.begin(), s.end(), b.begin() + 12);
    std::copy(d.begin(), d.end(), b.begin() + 16);
    b[20] = 8;  // echo request
    std::copy(id.begin(), id.end(), b.begin() + 24);
  } else {
    // IPv6 packet: a 40-byte header with hop limit 64, then 8 bytes of ICMPv6, with the id at
    // bytes 44–47.
    b.assign(48, 0);
    b[0] = 0x60;
    b[5] = 8;     // payload length
    b[6] = 58;    // ICMPv6
    b[7] = 64;
    const auto& s = src.As16();
    const auto& d = dst.As16();
    std::copy(s.begin(), s.end(), b.begin() + 8);
    std::copy(d.begin(), d.end(), b.begin() + 24);
    b[40] = 128;  // echo request
    std::copy(id.begin(), id.end(), b.begin() + 44);
  }
  packet::RecomputeChecksums(b);
  return b;
}

}  // namespace

void UserspaceEngine::AnswerPing(std::map<uint64_t, PendingPing>& table, uint64_t key, uint16_t peerapi_port) {
  auto it = table.find(key);
  if (it == table.end()) return;
  // The entry is taken out before the timer is cancelled, so the cancelled wait finds nothing to
  // erase.
  PendingPing p = std::move(it->second);
  table.erase(it);
  p.timeout->cancel();
  p.res.LatencySeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - p.sent).count();
  p.res.LXMPPeerAPIPort = peerapi_port;
  // Each callback runs once, in its own turn of the loop.
  boost::asio::post(config_.Executor, [cb = std::move(p.cb), res = p.res] { cb(res); });
}

void UserspaceEngine::Ping(util::netip::Addr ip, const std::string& type, std::function<void(const PingResult&)> cb) {
  PingResult res;
  res.IP = ip.String();
  // fail captures res by reference, so fields set before it is called (IsLocalIP, NodeName) reach
  // the callback, which is posted and never runs inside Ping.
  auto fail = [&](std::string err) {
    res.Err = std::move(err);
    boost::asio::post(config_.Executor, [cb, res] { cb(res); });
  };
  netmap::NodeView peer = peer_for_ip_ ? peer_for_ip_(ip) : nullptr;
  if (!peer) {
    logf_("ping(%v): no matching peer", ip);
    return fail("no matching peer");
  }
  if (self_node_) {
    for (const auto& p : self_node_->Addresses) {
      if (p.IsSingleIP() && p.addr() == ip) {
        res.IsLocalIP = true;
        return fail(util::Sprintf("%v is local Lanternix IP", ip));
      }
    }
  }
  res.NodeIP = ip.String();
  res.NodeName = peer->ComputedName.empty() ? peer->Name : peer->ComputedName;
  logf_("ping(%v): sending %v ping to %v %v ...", ip, type, peer->Key.ShortString(), res.NodeName);
  if (!self_node_) return fail("no self node");
  util::netip::Addr src;
  bool any = false;
  // The last single-IP address of the target's family is the source. any separates "no single
  // addresses at all" from "none in this family".
  for (const auto& p : self_node_->Addresses) {
    if (!p.IsSingleIP()) continue;
    any = true;
    if (p.addr().Is4() == ip.Is4()) src = p.addr();
  }
  if (!any) return fail("no self address");
  if (!src.IsValid()) return fail("no self address matching address family");

  std::vector<uint8_t> packet;
  std::map<uint64_t, PendingPing>* table = nullptr;
  uint64_t key = 0;
  if (type == "ICMP") {
    std::array<uint8_t, 4> id{};
    RAND_bytes(id.data(), id.size());
    packet = EchoRequest(src, ip, id);
    table = &icmp_pings_;
    key = KeyOf(id);
  } else if (type == "LXMP") {
    std::array<uint8_t, 8> data{};
    RAND_bytes(data.data(), data.size());
    auto built = packet::MakeLXMPPacket(src, ip, packet::LXMPPingPayload(data));
    if (!built) return fail("could not build the ping");
    packet = std::move(*built);
    table = &lxmp_pings_;
    key = KeyOf(data);
  } else {
    return fail(util::Sprintf("unsupported ping type %q", type));
  }
  // The built packet must fit what the TUN wrapper accepts.
  if (packet.empty() || packet.size() > lxtun::MaxPacketSize) return fail("ping packet of a bad size");

  PendingPing pending;
  pending.cb = std::move(cb);
  pending.res = res;
  pending.sent = std::chrono::steady_clock::now();
  pending.timeout = std::make_unique<boost::asio::steady_timer>(config_.Executor, kPingTimeout);
  // Unanswered pings are forgotten without a report.
  pending.timeout->async_wait([this, table, key](const boost::system::error_code& ec) {
    if (!ec) table->erase(key);
  });
  (*table)[key] = std::move(pending);
  // A ping that cannot be sent is never answered: its timeout forgets it.
  tun_->InjectOutbound(packet).IgnoreError();
}

void UserspaceEngine::InstallPingAnswers() {
  policy_.OnEchoReply = [this](const packet::Parsed& p) {
    const auto b = p.Buffer();
    // The reply echoes the identifier and sequence bytes at the offsets EchoRequest wrote them to,
    // so the key is rebuilt from the same four bytes.
    const size_t at = p.IPVersion == 4 ? 24 : 44;
    if (b.size() < at + 4) return false;
    const uint64_t key = KeyOf(b.subspan(at, 4));
    // Returns true only for a reply to a pending diagnostic ping.
    if (!icmp_pings_.contains(key)) return false;
    logf_("wgengine: got diagnostic ICMP response %02x", key);
    AnswerPing(icmp_pings_, key, 0);
    return true;
  };
  policy_.OnLXMPPong = [this](const packet::LXMPPong& pong) {
    // The key comes from the pong's echoed 8 bytes. The log line is written even when no ping is
    // pending (cb=false); AnswerPing then ignores the key.
    const uint64_t key = KeyOf(pong.Data);
    const bool have = lxmp_pings_.contains(key);
    logf_("wgengine: got LXMP pong %02x, peerAPIPort=%v; cb=%v", key, pong.PeerAPIPort, have);
    AnswerPing(lxmp_pings_, key, pong.PeerAPIPort);
  };
}

}  // namespace wgengine
