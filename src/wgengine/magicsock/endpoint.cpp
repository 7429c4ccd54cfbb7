/*
 * Keeps the per-peer path state used when sending to a peer and when handling discovery for it.
 * Each candidate address has an entry in endpointStateMap. Pings go out through
 * Conn::sendDiscoMessage and are tracked in sentPings by TxID with a timeout timer, while
 * handlePongConn scores replies with betterAddr to choose bestAddr and trusts it until
 * trustBestAddrUntil. send uses a trusted direct path alone; otherwise it also sends over ZEZE and
 * starts pings and a call-me-maybe, and a heartbeat timer re-arms while the session stays active.
 * Netmap changes arrive through updateFromNode, and lazyEndpoint ties keys learned from WireGuard
 * to source addresses.
 */
#include "wgengine/magicsock/endpoint.h"

#include <algorithm>
#include <atomic>
#include <random>

#include <boost/asio/post.hpp>

#include "util/envknob.h"
#include "wgengine/magicsock/counters.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/debugknobs.h"

namespace magicsock {

namespace {

// A distinct address inside fd00::/8 for every endpoint object.
netip::AddrPort nextFakeWGAddr() {
  static std::atomic<uint64_t> counter{0};
  // The first call yields n=1, giving fd00::1 port 12345. n fills the last eight bytes with the
  // high byte first, and the atomic counter keeps concurrent calls distinct.
  const uint64_t n = counter.fetch_add(1) + 1;
  std::array<uint8_t, 16> b{};
  b[0] = 0xfd;
  for (int i = 0; i < 8; i++) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return {netip::Addr::V6(b), 12345};
}

std::vector<uint8_t> addrPortBytes(const netip::AddrPort& ap) {
  std::vector<uint8_t> out;
  if (ap.addr().Is4()) {
    auto b = ap.addr().As4();
    out.assign(b.begin(), b.end());
  } else {
    const auto b = ap.addr().As16();
    out.assign(b.begin(), b.end());
  }
  out.push_back(static_cast<uint8_t>(ap.port()));
  out.push_back(static_cast<uint8_t>(ap.port() >> 8));
  return out;
}

std::mt19937_64& rng() {
  static thread_local std::mt19937_64 r{std::random_device{}()};
  return r;
}

bool isNoRouteToHost(const util::Error& err) {
  return err.Code() == boost::system::errc::make_error_code(boost::system::errc::host_unreachable);
}

bool neverDirectUDP() {
  static const bool v = util::EnvBool("LX_DEBUG_NEVER_DIRECT_UDP");
  return v;
}

// Points of an address's kind: nearer kinds are worth a little latency.
int addrKindPoints(const netip::Addr& a) {
  // For example, a private IPv6 address scores 20 + 10 = 30, and a public IPv4 address scores 0.
  int p = 0;
  if (a.IsLoopback()) {
    p = 50;
  } else if (a.IsLinkLocalUnicast()) {
    p = 30;
  } else if (a.IsPrivate()) {
    p = 20;
  }
  return a.Is6() ? p + 10 : p;
}

}  // namespace

bool IsUsableCandidate(const netip::AddrPort& ap) {
  // Link-local addresses pass this check; handleCallMeMaybe drops IPv6 link-local itself.
  const netip::Addr a = ap.addr();
  if (!ap.IsValid() || ap.port() == 0 || a.IsUnspecified() || a.IsMulticast()) return false;
  if (a == ZezeMagicIP()) return false;
  return !(a.Is4() && a.As4() == std::array<uint8_t, 4>{255, 255, 255, 255});
}

void endpointState::addPongReply(const pongReply& r) {
  while (recentPongs.size() >= kPongHistoryCount) recentPongs.pop_front();
  recentPongs.push_back(r);
  latestPongLatency = r.latency;
}

bool betterAddr(const addrQuality& a, const addrQuality& b) {
  // The same address wins only with a larger MTU. Otherwise a valid quality beats an invalid one,
  // and plain UDP beats a VNI path whatever the latency.
  if (a.addr == b.addr) return a.wireMTU > b.wireMTU;
  if (!b.IsValid()) return true;
  if (!a.IsValid()) return false;
  if (a.addr.HasVNI() != b.addr.HasVNI()) return !a.addr.HasVNI();
  const int64_t al = a.latency.count(), bl = b.latency.count();
  int64_t aPoints = 0, bPoints = 0;
  // Only the faster side gets latency points, equal to its percentage gain. For example, 10 ms
  // against 20 ms gives 100 - 50 = 50, while 19.9 ms against 20 ms gives 100 - 99 = 1. That 1
  // fails the next check when the other side has 0, so the switch is refused.
  if (al > bl && al > 0) {
    bPoints = 100 - bl * 100 / al;
  } else if (bl > 0) {
    aPoints = 100 - al * 100 / bl;
  }
  aPoints += addrKindPoints(a.addr.ap.addr());
  bPoints += addrKindPoints(b.addr.ap.addr());
  // A gain of about 1 % is not worth a switch.
  if (aPoints <= 1 && bPoints == 0) return false;
  return aPoints > bPoints;
}


size_t DebugHistorySize(size_t peers) {
  // The byte budget comes from the environment once, falling back to 4 MiB (4<<20) when the value
  // is empty or unparsable. It is split at 512 bytes per entry per peer, with a floor of 2. For
  // example, 100 peers get 4194304 / 51200 = 81 entries.
  if (peers == 0) return 2;
  static const size_t budget = [] {
    auto v = util::EnvString("LX_DEBUG_MAGICSOCK_RING_BUFFER_MAX_SIZE_BYTES");
    if (!v.empty()) {
      try {
        return static_cast<size_t>(std::stoull(v));
      } catch (...) {
      }
    }
    return size_t{4 << 20};
  }();
  return std::max<size_t>(2, budget / (512 * peers));
}

endpoint::endpoint(Conn* conn, const lantcfg::Node& node, size_t historySize)
    : c(conn),
      nodeID(node.ID),
      publicKey(node.Key),
      publicKeyHex(node.Key.UntypedHexString()),
      fakeWGAddr(nextFakeWGAddr()),
      nodeAddr(node.Addresses.empty() ? netip::Addr() : node.Addresses.front().addr()),
      historySize_(historySize) {}

// WireGuard is given the bytes of the synthetic fd00:: address, never a real path.
std::vector<uint8_t> endpoint::DstToBytes() const { return addrPortBytes(fakeWGAddr); }

void endpoint::recordChange(std::string what, std::string from, std::string to) {
  // A history size of 0 turns recording off. Otherwise the oldest entries are dropped to keep at
  // most historySize_.
  if (historySize_ == 0) return;
  while (debugUpdates.size() >= historySize_) debugUpdates.pop_front();
  debugUpdates.push_back({util::Time::Now(), std::move(what), std::move(from), std::move(to)});
}

endpoint::sendAddrs endpoint::addrForSend(Mono now) {
  sendAddrs out;
  // A WireGuard-only peer uses a single chosen UDP address. A discovery peer with a trusted
  // bestAddr uses it alone; without trust, send writes to both the untrusted bestAddr (if any) and
  // the ZEZE home.
  if (isWireguardOnly) {
    out.udp = addrForWireGuardSend(now);
    return out;
  }
  if (bestAddr.IsValid() && now <= trustBestAddrUntil) {
    out.udp = bestAddr.addr;
    return out;
  }
  if (bestAddr.IsValid()) out.udp = bestAddr.addr;
  out.zeze = zezeAddr;
  return out;
}

epAddr endpoint::addrForWireGuardSend(Mono now) {
  // The lowest pong latency under an hour wins, and IPv6 wins a tie. Without usable pongs a random
  // candidate is chosen, with latency 0. The choice is trusted for kWireguardOnlyTrust. An empty
  // candidate map yields an invalid address.
  if (bestAddr.IsValid() && now <= trustBestAddrUntil) return bestAddr.addr;
  if (endpointStateMap.empty()) {
    c->logf()("magicsock: addrForSendWireguard: [unexpected] no candidates available for endpoint");
    return {};
  }
  // The lowest recent pong latency wins, IPv6 on a tie; without pongs any
  // candidate will do.
  std::optional<netip::AddrPort> best;
  std::chrono::nanoseconds bestLatency{};
  for (const auto& [ap, st] : endpointStateMap) {
    if (!st.latestPongLatency || *st.latestPongLatency >= std::chrono::hours(1)) continue;
    const auto l = *st.latestPongLatency;
    if (!best || l < bestLatency || (l == bestLatency && ap.addr().Is6() && !best->addr().Is6())) {
      best = ap;
      bestLatency = l;
    }
  }
  if (!best) {
    auto it = endpointStateMap.begin();
    std::advance(it, rng()() % endpointStateMap.size());
    best = it->first;
  }
  addrQuality q;
  q.addr = epAddr{*best, 0};
  q.latency = bestLatency;
  setBestAddr(q);
  trustBestAddrUntil = now + kWireguardOnlyTrust;
  return bestAddr.addr;
}

util::Error endpoint::send(std::span<const std::span<uint8_t>> buffers, size_t offset) {
  static const util::Error errExpired = util::Error::New("peer's node key has expired");
  static const util::Error errNoAddr = util::Error::New("no UDP or ZEZE addr");
  // An expired peer gets an error before any timestamps, pings or writes.
  if (expired) return errExpired;
  const Mono now = Clock::now();
  sendAddrs addrs = addrForSend(now);
  // Without a trusted direct path, look for one while the relay carries on.
  if (!isWireguardOnly && disco && (!bestAddr.IsValid() || bestAddr.addr.HasVNI() || !trusted(now))) {
    sendDiscoPings(now, true);
  }
  // Timestamps and the heartbeat are updated before writing, so an attempt that later fails still
  // counts as activity.
  lastSendExt = now;
  lastSendAny = now;
  startHeartbeat();

  // With no address at all, the Conn's fallback ZEZE region is used; region 0 means there is
  // nothing to send to.
  if (!addrs.udp.IsValid() && !addrs.zeze.IsValid()) {
    const int region = c->fallbackZEZERegionForPeer(publicKey);
    if (region == 0) return errNoAddr;
    addrs.zeze = epAddr{ZezeMagicAddr(region), 0};
  }
  util::Error udpErr;
  if (addrs.udp.IsValid()) {
    udpErr = c->writeWireGuardBatchTo(addrs.udp, buffers, offset);
    // A host-unreachable error clears bestAddr and resets that candidate.
    if (udpErr && isNoRouteToHost(udpErr)) noteBadEndpoint(addrs.udp);
  }
  if (addrs.zeze.IsValid()) {
    bool allOK = true;
    for (const auto& b : buffers) {
      if (!c->sendAddr(addrs.zeze, publicKey, b.subspan(offset), false).value_or(false)) allOK = false;
    }
    // Every ZEZE write succeeding returns success even if UDP failed. Otherwise the UDP error is
    // returned, which is empty when only UDP was used and it worked.
    if (allOK) return {};
  }
  return udpErr;
}

void endpoint::startHeartbeat() {
  if (heartbeatDisabled || isWireguardOnly || !disco || c->closing()) return;
  // The timer is created on first use, and the armed flag prevents a second wait from being
  // queued. A cancelled wait (ec set) does nothing.
  if (!heartBeatTimer) heartBeatTimer = std::make_unique<asio::steady_timer>(c->executor());
  if (heartBeatTimerArmed) return;
  heartBeatTimerArmed = true;
  heartBeatTimer->expires_after(kHeartbeatInterval);
  heartBeatTimer->async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto ep = w.lock()) ep->heartbeat();
  });
}

void endpoint::heartbeat() {
  // The flag is cleared first so that startHeartbeat at the end can arm again. The heartbeat ends
  // when nothing has been sent or the session has been idle past kSessionActiveTimeout; the next
  // send restarts it.
  heartBeatTimerArmed = false;
  if (heartbeatDisabled || lastSendExt == Mono{} || c->closing()) return;
  const Mono now = Clock::now();
  if (now - lastSendExt > kSessionActiveTimeout) {
    if (c->debugLogging()) {
      c->logf()("[v1] magicsock: disco: ending heartbeats for idle session to %v (%v)", publicKey.ShortString(),
                activeDiscoKey().ShortString());
    }
    return;
  }
  const sendAddrs addrs = addrForSend(now);
  if (addrs.udp.IsValid() && !addrs.udp.HasVNI()) startDiscoPing(addrs.udp, now, discoPingPurpose::Heartbeat);
  if (wantFullPing(now)) sendDiscoPings(now, true);
  startHeartbeat();
}

bool endpoint::wantFullPing(Mono now) const {
  // A full round is wanted when there is no trusted plain-UDP bestAddr or none was ever run. A
  // trusted path gets one only when its latency exceeds kGoodEnoughLatency and kFullPingInterval
  // has passed.
  if (!bestAddr.IsValid() || bestAddr.addr.HasVNI() || lastFullPing == Mono{} || !trusted(now)) return true;
  return bestAddr.latency > kGoodEnoughLatency && now - lastFullPing >= kFullPingInterval;
}

bool endpoint::shouldDelete(const endpointState& st, const netip::AddrPort& ap, Mono now) const {
  // Addresses from the last call-me-maybe are kept. One that never pinged us is deleted only when
  // it is not in the netmap list (index < 0); otherwise it goes once its last ping is older than
  // kSessionActiveTimeout.
  if (isCallMeMaybeEP.contains(ap)) return false;
  if (st.lastGotPing == Mono{}) return st.index < 0;
  return now - st.lastGotPing > kSessionActiveTimeout;
}

void endpoint::pruneCandidates(Mono now, std::string_view why) {
  // Addresses are collected first because deleteEndpoint erases from the map being iterated.
  std::vector<netip::AddrPort> gone;
  for (const auto& [ap, st] : endpointStateMap) {
    if (shouldDelete(st, ap, now)) gone.push_back(ap);
  }
  for (const auto& ap : gone) deleteEndpoint(ap, why);
}

void endpoint::sendDiscoPings(Mono now, bool sendCallMeMaybe) {
  if (neverDirectUDP()) return;
  // lastFullPing is set even when no candidate is due, which postpones the next full round.
  lastFullPing = now;
  std::vector<netip::AddrPort> due;
  std::vector<netip::AddrPort> gone;
  for (const auto& [ap, st] : endpointStateMap) {
    if (shouldDelete(st, ap, now)) {
      gone.push_back(ap);
    } else if (st.lastPing == Mono{} || now - st.lastPing >= kDiscoPingInterval) {
      due.push_back(ap);
    }
  }
  for (const auto& ap : gone) deleteEndpoint(ap, "sendPingsLocked");
  if (!due.empty() && sendCallMeMaybe && c->debugLogging()) {
    c->logf()("[v1] magicsock: disco: send, starting discovery for %v (%v)", publicKey.ShortString(),
              activeDiscoKey().ShortString());
  }
  for (const auto& ap : due) startDiscoPing(epAddr{ap, 0}, now, discoPingPurpose::Discovery);
  // A call-me-maybe goes out only when something was due, the caller asked for one, and the peer
  // has a ZEZE home.
  if (!due.empty() && sendCallMeMaybe && zezeAddr.IsValid()) c->enqueueCallMeMaybe(zezeAddr, shared_from_this());
}

void endpoint::startDiscoPing(const epAddr& to, Mono now, discoPingPurpose purpose, size_t size) {
  const bool plainUDP = !to.IsZeze() && !to.HasVNI();
  if ((neverDirectUDP() && plainUDP) || !disco) return;
  // Plain-UDP pings other than CLI ones must target a live candidate, whose lastPing is stamped.
  // Relay and VNI targets need no entry.
  if (purpose != discoPingPurpose::CLI && plainUDP) {
    auto it = endpointStateMap.find(to.ap);
    if (it == endpointStateMap.end()) {
      c->logf()("magicsock: disco: [unexpected] attempt to ping no longer live endpoint %v", to.String());
      return;
    }
    it->second.lastPing = now;
  }
  // A CLI ping counts as outgoing traffic, so it also starts the heartbeat.
  if (purpose == discoPingPurpose::CLI) {
    lastSendExt = now;
    startHeartbeat();
  }
  lastSendAny = now;
  const disco::TxIDBytes tx = disco::NewTxID();
  auto timer = std::make_shared<asio::steady_timer>(c->executor(), kPingTimeout);
  timer->async_wait([w = weak_from_this(), tx](boost::system::error_code ec) {
    if (ec) return;
    if (auto ep = w.lock()) ep->discoPingTimeout(tx);
  });
  sentPings[tx] = sentPing{to, now, timer, purpose, size};

  disco::Ping ping;
  ping.TxID = tx;
  ping.NodeKey = c->PublicKey();
  // The requested size is capped and only the excess over kPingPacketLen becomes padding. For
  // example, kPingPacketLen + 100 gives Padding = 100.
  if (size > 0) {
    size = std::min(size, disco::kMaxPingPacketLen);
    ping.Padding = size > disco::kPingPacketLen ? size - disco::kPingPacketLen : 0;
  }
  const auto level = purpose == discoPingPurpose::Heartbeat ? discoLog::Verbose : discoLog::Always;
  // Sent from the loop, never while the caller is changing state.
  asio::post(c->executor(), [w = weak_from_this(), wc = c->weak_from_this(), to, ping, level, dk = activeDiscoKey()] {
    auto ep = w.lock();
    auto conn = wc.lock();
    if (!ep || !conn || conn->closing()) return;
    auto sent = conn->sendDiscoMessage(to, ep->publicKey, dk, ping, level);
    // A ping that failed to send is forgotten at once, which cancels its timer so no timeout fires
    // for it.
    if (!sent.ok() || !*sent) ep->forgetDiscoPing(ping.TxID);
  });
}

void endpoint::forgetDiscoPing(const disco::TxIDBytes& tx) {
  auto it = sentPings.find(tx);
  if (it == sentPings.end()) return;
  if (it->second.timer) it->second.timer->cancel();
  sentPings.erase(it);
}

void endpoint::discoPingTimeout(const disco::TxIDBytes& tx) {
  auto it = sentPings.find(tx);
  if (it == sentPings.end()) return;
  const Mono now = Clock::now();
  const epAddr to = it->second.to;
  sentPings.erase(it);
  // A path whose pongs stopped is given up once its trust has run out.
  if (to == bestAddr.addr && !trusted(now)) {
    recordChange("bestAddr-timeout", bestAddr.addr.String(), "");
    clearBestAddr();
  }
  if ((DebugDisco() || !trusted(now)) && c->debugLogging()) {
    c->logf()("[v1] magicsock: disco: timeout waiting for pong %x from %v (%v, %v)", std::span(tx).first(6),
              to.String(), publicKey.ShortString(), activeDiscoKey().ShortString());
  }
}

bool endpoint::handlePongConn(const disco::Pong& m, const epAddr& src) {
  auto it = sentPings.find(m.TxID);
  // An unknown TxID returns false, so the caller offers the pong to the next endpoint with this
  // disco key.
  if (it == sentPings.end()) return false;
  const sentPing sp = it->second;
  forgetDiscoPing(m.TxID);
  const Mono now = Clock::now();
  const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(now - sp.at);
  int pktLen = kDefaultWireMTU;
  // For a sized probe, the wire length adds the IP header (20 or 40), UDP (8) and Geneve (8 with a
  // VNI). For example, 1000 bytes to plain IPv4 gives 1028.
  if (sp.size > 0) {
    pktLen = static_cast<int>(sp.size) + (sp.to.ap.addr().Is4() ? 20 : 40) + 8 + (sp.to.HasVNI() ? 8 : 0);
  }
  const bool viaRelay = src.IsZeze();
  if (!viaRelay && !sp.to.HasVNI()) {
    auto st = endpointStateMap.find(sp.to.ap);
    // A candidate removed since the ping still claims the pong, but the pong changes nothing.
    if (st == endpointStateMap.end()) return true;  // no longer a candidate
    c->bindEpAddr(src, publicKey);
    st->second.addPongReply(pongReply{latency, now, src.ap, m.Src});
  }
  if (sp.purpose != discoPingPurpose::Heartbeat && sp.purpose != discoPingPurpose::HeartbeatForUDPLifetime &&
      c->debugLogging()) {
    const std::string pingTo = sp.to == src ? "" : " ping.to=" + sp.to.String();
    c->logf()("[v1] magicsock: disco: %v<-%v (%v, %v)  got pong tx=%x latency=%v pktlen=%v pong.src=%v%v",
              c->discoShort(), activeDiscoKey().ShortString(), publicKey.ShortString(), src.String(),
              std::span(m.TxID).first(6), latency, pktLen, m.Src.String(), pingTo);
  }
  // A pong that came back over ZEZE is claimed and logged but never chooses a path.
  if (viaRelay) return true;
  const addrQuality thisPong{sp.to, {}, latency, pktLen};
  // An untrusted current path is replaced by any answering one, even if betterAddr prefers the old
  // one.
  if (betterAddr(thisPong, bestAddr) || !trusted(now)) {
    if (thisPong.addr != bestAddr.addr) {
      c->logf()("magicsock: disco: node %v %v now using %v mtu=%v tx=%x", publicKey.ShortString(),
                activeDiscoKey().ShortString(), sp.to.String(), pktLen, std::span(m.TxID).first(6));
    }
    setBestAddr(thisPong);
  }
  // Latency and trust are refreshed only when bestAddr is now the address this ping was sent to.
  if (bestAddr.addr == sp.to) {
    bestAddr.latency = latency;
    bestAddrAt = now;
    trustBestAddrUntil = now + kTrustUDPAddrDuration;
  }
  return true;
}

void endpoint::handleCallMeMaybe(const disco::CallMeMaybe& m) {
  if (!disco || expired) return;
  const Mono now = Clock::now();
  // The list replaces the previous set, as the filtering below requires. Usable addresses are kept
  // up to kMaxCandidates, so 3000 listed addresses leave exactly kMaxCandidates entries.
  const std::set<netip::AddrPort> before = std::move(isCallMeMaybeEP);
  isCallMeMaybeEP.clear();
  std::vector<netip::AddrPort> added;
  for (const auto& ap : m.MyNumber) {
    // Link-local IPv6 needs a zone this node cannot know; absurd addresses
    // are never pinged; a peer lists no more than the candidate limit.
    if (ap.addr().Is6() && ap.addr().IsLinkLocalUnicast()) continue;
    if (!IsUsableCandidate(ap)) continue;
    if (isCallMeMaybeEP.size() >= kMaxCandidates) break;
    isCallMeMaybeEP.insert(ap);
    auto [st, isNew] = endpointStateMap.try_emplace(ap);
    if (isNew) added.push_back(ap);
    st->second.callMeMaybeTime = now;
  }
  if (!added.empty() && c->debugLogging()) {
    std::string list;
    for (const auto& ap : added) list += (list.empty() ? "" : " ") + ap.String();
    c->logf()("[v1] magicsock: disco: call-me-maybe from %v %v added new endpoints: %v", publicKey.ShortString(),
              activeDiscoKey().ShortString(), "[" + list + "]");
  }
  // Addresses dropped from the new list are deleted only if shouldDelete agrees, since netmap
  // entries or recent pingers stay.
  for (const auto& ap : before) {
    auto st = endpointStateMap.find(ap);
    if (st != endpointStateMap.end() && shouldDelete(st->second, ap, now)) deleteEndpoint(ap, "handleCallMeMaybe");
  }
  // Clearing every lastPing makes all candidates due, so each is pinged now. No call-me-maybe is
  // sent back.
  for (auto& [ap, st] : endpointStateMap) st.lastPing = {};
  sendDiscoPings(now, false);
}

bool endpoint::addCandidateEndpoint(const netip::AddrPort& ap, const disco::TxIDBytes& tx) {
  const Mono now = Clock::now();
  if (auto it = endpointStateMap.find(ap); it != endpointStateMap.end()) {
    // Returns true only for a known address whose last ping had this same TxID, which tells
    // handlePing to drop a replay. lastGotPing is refreshed only when already set, so a netmap
    // entry that never pinged stays unset.
    if (it->second.lastGotPingTxID == tx) return true;
    it->second.lastGotPingTxID = tx;
    if (it->second.lastGotPing != Mono{}) it->second.lastGotPing = now;
    return false;
  }
  // An unusable address is neither added nor treated as a duplicate, so its ping is still
  // answered.
  if (!IsUsableCandidate(ap)) return false;
  if (c->debugLogging()) {
    c->logf()("[v1] magicsock: disco: adding %v as candidate endpoint for %v (%s)", ap.String(),
              activeDiscoKey().ShortString(), publicKey.ShortString());
  }
  auto& st = endpointStateMap[ap];
  st.lastGotPing = now;
  st.lastGotPingTxID = tx;
  // Pruning over the cap removes only entries shouldDelete allows, so the map may stay above
  // kMaxCandidates.
  if (endpointStateMap.size() > kMaxCandidates) {
    const size_t was = endpointStateMap.size();
    pruneCandidates(now, "addCandidateEndpoint");
    if (c->debugLogging()) {
      c->logf()("[v1] magicsock: disco: addCandidateEndpoint pruned %v (%s) candidate set from %v to %v entries",
                activeDiscoKey().ShortString(), publicKey.ShortString(), was, endpointStateMap.size());
    }
  }
  return false;
}

void endpoint::setBestAddr(const addrQuality& q) {
  // The same address only refreshes its quality, with no history entry or bestAddrAt change.
  if (q.addr == bestAddr.addr) {
    bestAddr = q;
    return;
  }
  if (!bestAddr.IsValid() && !isWireguardOnly && c) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c->initializedAt()).count();
    c->logf()("magicsock: new contact: peer=%s usec=%d cached=%v via=direct", publicKey.ShortString(), usec,
              c->usingCachedNetmap());
  }
  recordChange("bestAddr", bestAddr.addr.String(), q.addr.String());
  bestAddr = q;
  bestAddrAt = Clock::now();
}

void endpoint::clearBestAddr() {
  bestAddr = {};
  bestAddrAt = {};
  trustBestAddrUntil = {};
}

void endpoint::invalidatePath() {
  // Clearing lastSendExt stops the heartbeat at its next tick. Cancelling the timers and clearing
  // sentPings means no pending pong or timeout is matched any more.
  lastSendExt = {};
  lastFullPing = {};
  for (auto& [ap, st] : endpointStateMap) st.lastPing = {};
  for (auto& [tx, sp] : sentPings) {
    if (sp.timer) sp.timer->cancel();
  }
  sentPings.clear();
}

void endpoint::deleteEndpoint(const netip::AddrPort& ap, std::string_view why) {
  recordChange(std::string("deleteEndpoint-") + std::string(why), ap.String(), "");
  endpointStateMap.erase(ap);
  isCallMeMaybeEP.erase(ap);
  // bestAddr is cleared only when it is this plain-UDP address, never a VNI path.
  if (bestAddr.addr.ap == ap && !bestAddr.addr.HasVNI()) clearBestAddr();
}

void endpoint::updateFromNode(const lantcfg::Node& node, bool hbDisabled, bool probeOn) {
  heartbeatDisabled = hbDisabled;
  probeUDPLifetime = probeOn;
  expired = node.Expired;
  isWireguardOnly = node.IsWireGuardOnly;
  if (!node.Addresses.empty()) nodeAddr = node.Addresses.front().addr();
  // A change of active disco key drops the chosen path and all pending pings, since old pongs no
  // longer identify the peer.
  if (updateDiscoKey(node.DiscoKey)) {
    clearBestAddr();
    invalidatePath();
  }
  setZEZEHome(node.HomeZEZE);
  setEndpoints(node.Endpoints);
  relayCapable = node.Cap > 120;
  recordChange("updateFromNode", "", "");
}

bool endpoint::updateDiscoKey(const key::DiscoPublic& k) {
  // Returns whether the active key changed. A zero control key with a zero lxmpKey removes disco
  // entirely, which counts as a change only if a key was active. A zero control key with a set
  // lxmpKey switches to lxmpActive. A non-zero control key keeps lxmpActive only if it was already
  // set and lxmpKey is non-zero.
  if (!disco) {
    if (k.IsZero()) return false;
    disco = endpointDisco{};
    disco->controlKey = k;
    return true;
  }
  const key::DiscoPublic before = disco->active();
  if (disco->controlKey != k && c && c->debugLogging()) {
    c->logf()("[v1] magicsock: disco: node %s changed control learned key from %s to %s", publicKey.ShortString(),
              disco->controlKey.ShortString(), k.ShortString());
  }
  disco->controlKey = k;
  if (k.IsZero()) {
    if (disco->lxmpKey.IsZero()) {
      disco.reset();
      return !before.IsZero();
    }
    disco->lxmpActive = true;
  } else if (!disco->lxmpActive || disco->lxmpKey.IsZero()) {
    disco->lxmpActive = false;
  }
  return disco->active() != before;
}

void endpoint::setZEZEHome(int region) {
  // A region of 0 or less leaves the peer with no ZEZE address.
  zezeAddr = region > 0 ? epAddr{ZezeMagicAddr(region), 0} : epAddr{};
}

void endpoint::setEndpoints(std::span<const netip::AddrPort> eps) {
  // Every index is reset to -1 first, so only addresses in this list keep a position. At most
  // 32768 entries are taken (i <= 32767), so indices fit in 0..32767. Pruning then removes
  // unlisted candidates that never pinged and are not from a call-me-maybe.
  for (auto& [ap, st] : endpointStateMap) st.index = -1;
  for (size_t i = 0; i < eps.size() && i <= 32767; i++) {
    const auto& ap = eps[i];
    if (!IsUsableCandidate(ap)) {
      if (c) c->logf()("magicsock: bogus netmap endpoint from %v", publicKey.ShortString());
      continue;
    }
    endpointStateMap[ap].index = static_cast<int>(i);
  }
  pruneCandidates(Clock::now(), "updateFromNode");
}

bool endpoint::noteRecvActivity(const epAddr& src, Mono now) {
  // For a WireGuard-only peer, the receive source becomes bestAddr and is trusted for
  // kWireguardOnlyRecvTrust. With heartbeats off, traffic on the current path extends its trust
  // instead.
  if (isWireguardOnly) {
    if (bestAddr.addr != src) {
      addrQuality q;
      q.addr = src;
      setBestAddr(q);
    }
    trustBestAddrUntil = now + kWireguardOnlyRecvTrust;
  } else if (heartbeatDisabled && bestAddr.addr == src) {
    trustBestAddrUntil = now + kTrustUDPAddrDuration;
  }
  // Returns true at most once per kReceiveActivityGap. For example, a first packet returns true,
  // and another inside the gap returns false.
  if (lastRecvWG == Mono{} || now - lastRecvWG > kReceiveActivityGap) {
    lastRecvWG = now;
    return true;
  }
  return false;
}

namespace {
// A candidate's state after a path change: only its place in the map's list
// and when it last pinged us survive.
void resetCandidate(endpointState& st) {
  endpointState fresh;
  fresh.lastGotPing = st.lastGotPing;
  fresh.index = st.index;
  st = std::move(fresh);
}
}  // namespace

void endpoint::noteBadEndpoint(const epAddr& addr) {
  // bestAddr is cleared even when addr is a different path. A VNI address has no candidate entry
  // to reset.
  clearBestAddr();
  if (addr.HasVNI()) return;
  if (auto it = endpointStateMap.find(addr.ap); it != endpointStateMap.end()) resetCandidate(it->second);
}

void endpoint::noteConnectivityChange() {
  clearBestAddr();
  for (auto& [ap, st] : endpointStateMap) resetCandidate(st);
}

void endpoint::stopAndReset() {
  // Counts each reset, then clears the path and pending pings and stops the heartbeat timer.
  numStopAndReset++;
  if (c && !c->closing() && c->debugLogging()) {
    if (isWireguardOnly) {
      c->logf()("[v1] magicsock: doing cleanup for wireguard key %s", publicKey.ShortString());
    } else {
      c->logf()("[v1] magicsock: doing cleanup for discovery key %s", activeDiscoKey().ShortString());
    }
  }
  clearBestAddr();
  invalidatePath();
  if (heartBeatTimer) heartBeatTimer->cancel();
  heartBeatTimerArmed = false;
  recordChange("stopAndReset", "", "");
}

void endpoint::populatePathStatus(PeerPathStatus& ps, Mono now, util::Time wallNow) const {
  if (lastSendExt == Mono{}) return;
  // Converts monotonic time to wall time by offset. For example, a send 3 s before now gives
  // LastWrite = wallNow − 3 s.
  ps.LastWrite = wallNow.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(lastSendExt - now));
  ps.Active = now - lastSendExt < kSessionActiveTimeout;
  // The direct path in use: a trusted one, or for a peer without discovery
  // (which has no other) the one chosen last.
  const epAddr udp = trusted(now) || isWireguardOnly ? bestAddr.addr : epAddr();
  if (udp.IsValid()) {
    if (udp.HasVNI()) {
      ps.PeerRelay = udp.String();
    } else {
      ps.CurAddr = udp.ap.String();
    }
  }
}

// Gives WireGuard the real source address bytes, unlike endpoint's synthetic address.
std::vector<uint8_t> lazyEndpoint::DstToBytes() const { return addrPortBytes(src_.ap); }

void lazyEndpoint::InitiationMessagePublicKey(const wireguard::Key& peer) {
  const auto pk = key::NodePublicFromRaw32(peer);
  // Keys for which isMaybe holds are ignored. The Conn is reached through a weak pointer, so
  // nothing happens once it is gone.
  if (isMaybe(pk)) return;
  if (auto c = c_.lock()) c->noteRecvActivityFromLazy(pk, src_);
}

void lazyEndpoint::FromPeer(const wireguard::Key& peer) {
  const auto pk = key::NodePublicFromRaw32(peer);
  if (isMaybe(pk)) return;
  if (auto c = c_.lock()) c->setNodeKeyForEpAddr(src_, pk);
}

}  // namespace magicsock
