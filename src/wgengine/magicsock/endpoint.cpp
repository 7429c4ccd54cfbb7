#include "wgengine/magicsock/endpoint.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "util/envknob.h"
#include "wgengine/magicsock/counters.h"
#include "wgengine/magicsock/magicsock.h"

namespace magicsock {

namespace {

// A distinct address inside fd00::/8 for every endpoint object.
netip::AddrPort nextFakeWGAddr() {
  static std::atomic<uint64_t> counter{0};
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

}  // namespace

size_t DebugHistorySize(size_t peers) {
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

std::vector<uint8_t> endpoint::DstToBytes() const { return addrPortBytes(fakeWGAddr); }

void endpoint::recordChange(std::string what, std::string from, std::string to) {
  if (historySize_ == 0) return;
  while (debugUpdates.size() >= historySize_) debugUpdates.pop_front();
  debugUpdates.push_back({util::Time::Now(), std::move(what), std::move(from), std::move(to)});
}

endpoint::sendAddrs endpoint::addrForSend(Mono now) {
  sendAddrs out;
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
  if (expired) return errExpired;
  const Mono now = Clock::now();
  sendAddrs addrs = addrForSend(now);
  lastSendExt = now;
  lastSendAny = now;

  if (!addrs.udp.IsValid() && !addrs.zeze.IsValid()) {
    const int region = c->fallbackZEZERegionForPeer(publicKey);
    if (region == 0) return errNoAddr;
    addrs.zeze = epAddr{ZezeMagicAddr(region), 0};
  }
  util::Error udpErr;
  if (addrs.udp.IsValid()) {
    udpErr = c->writeWireGuardBatchTo(addrs.udp, buffers, offset);
    if (udpErr && isNoRouteToHost(udpErr)) noteBadEndpoint(addrs.udp);
  }
  if (addrs.zeze.IsValid()) {
    bool allOK = true;
    for (const auto& b : buffers) {
      if (!c->sendAddr(addrs.zeze, publicKey, b.subspan(offset), false).value_or(false)) allOK = false;
    }
    if (allOK) return {};
  }
  return udpErr;
}

void endpoint::setBestAddr(const addrQuality& q) {
  if (q.addr == bestAddr.addr) {
    bestAddr = q;
    return;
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
  lastSendExt = {};
  for (auto& [ap, st] : endpointStateMap) st.lastPing = {};
}

void endpoint::deleteEndpoint(const netip::AddrPort& ap, std::string_view why) {
  recordChange(std::string("deleteEndpoint-") + std::string(why), ap.String(), "");
  endpointStateMap.erase(ap);
  if (bestAddr.addr.ap == ap && !bestAddr.addr.HasVNI()) clearBestAddr();
}

void endpoint::updateFromNode(const lantcfg::Node& node, bool hbDisabled, bool probeOn) {
  heartbeatDisabled = hbDisabled;
  probeUDPLifetime = probeOn;
  expired = node.Expired;
  isWireguardOnly = node.IsWireGuardOnly;
  if (!node.Addresses.empty()) nodeAddr = node.Addresses.front().addr();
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
  zezeAddr = region > 0 ? epAddr{ZezeMagicAddr(region), 0} : epAddr{};
}

void endpoint::setEndpoints(std::span<const netip::AddrPort> eps) {
  for (auto& [ap, st] : endpointStateMap) st.index = -1;
  for (size_t i = 0; i < eps.size() && i <= 32767; i++) {
    const auto& ap = eps[i];
    if (!ap.IsValid() || ap.port() == 0) {
      if (c) c->logf()("magicsock: bogus netmap endpoint from %v", publicKey.ShortString());
      continue;
    }
    endpointStateMap[ap].index = static_cast<int>(i);
  }
  // Candidates neither listed any more nor heard from recently go.
  const Mono now = Clock::now();
  for (auto it = endpointStateMap.begin(); it != endpointStateMap.end();) {
    const auto& st = it->second;
    const bool pingedUs = st.lastGotPing != Mono{};
    const bool stale = pingedUs ? now - st.lastGotPing > kSessionActiveTimeout : st.index < 0;
    if (stale) {
      auto ap = it->first;
      ++it;
      deleteEndpoint(ap, "updateFromNode");
    } else {
      ++it;
    }
  }
}

bool endpoint::noteRecvActivity(const epAddr& src, Mono now) {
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
  if (lastRecvWG == Mono{} || now - lastRecvWG > kReceiveActivityGap) {
    lastRecvWG = now;
    return true;
  }
  return false;
}

void endpoint::noteBadEndpoint(const epAddr& addr) {
  clearBestAddr();
  if (addr.HasVNI()) return;
  if (auto it = endpointStateMap.find(addr.ap); it != endpointStateMap.end()) {
    it->second.lastPing = {};
    it->second.latestPongLatency.reset();
  }
}

void endpoint::noteConnectivityChange() {
  clearBestAddr();
  for (auto& [ap, st] : endpointStateMap) {
    st.lastPing = {};
    st.latestPongLatency.reset();
  }
}

void endpoint::stopAndReset() {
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
  recordChange("stopAndReset", "", "");
}

void endpoint::populatePathStatus(PeerPathStatus& ps, Mono now, util::Time wallNow) const {
  if (lastSendExt == Mono{}) return;
  ps.LastWrite = wallNow.Add(std::chrono::duration_cast<std::chrono::nanoseconds>(lastSendExt - now));
  ps.Active = now - lastSendExt < kSessionActiveTimeout;
  // The path a send would take now, without changing anything.
  epAddr udp;
  bool relay = false;
  if (bestAddr.IsValid() && now <= trustBestAddrUntil) {
    udp = bestAddr.addr;
  } else if (!isWireguardOnly) {
    udp = bestAddr.addr;
    relay = zezeAddr.IsValid();
  }
  if (udp.IsValid() && !relay) {
    if (udp.HasVNI()) {
      ps.PeerRelay = udp.String();
    } else {
      ps.CurAddr = udp.ap.String();
    }
  }
}

std::vector<uint8_t> lazyEndpoint::DstToBytes() const { return addrPortBytes(src_.ap); }

void lazyEndpoint::InitiationMessagePublicKey(const wireguard::Key& peer) {
  const auto pk = key::NodePublicFromRaw32(peer);
  if (isMaybe(pk)) return;
  if (auto c = c_.lock()) c->noteRecvActivityFromLazy(pk, src_);
}

void lazyEndpoint::FromPeer(const wireguard::Key& peer) {
  const auto pk = key::NodePublicFromRaw32(peer);
  if (isMaybe(pk)) return;
  if (auto c = c_.lock()) c->setNodeKeyForEpAddr(src_, pk);
}

}  // namespace magicsock
