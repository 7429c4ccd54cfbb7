// The socket's relay connections: the home region, one connection per region
// in use with its writer and reader tasks, routes learnt from received
// packets, and the cleanup of idle connections.
#include <algorithm>
#include <random>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/envknob.h"
#include "util/format.h"
#include "wgengine/magicsock/magicsock.h"
#include "zeze/zezehttp/client.h"

namespace magicsock {

namespace {

// Cleanup runs every 15 s. A non-home connection not written to for over 60 s is closed. A
// received frame is reported to health at most every 5 s. Reconnect backoff is capped at 5 s
// before jitter.
constexpr std::chrono::seconds kZezeCleanStaleInterval{15};
constexpr std::chrono::seconds kZezeInactiveCleanupTime{60};
constexpr std::chrono::seconds kFrameHealthInterval{5};
constexpr std::chrono::seconds kMaxBackoff{5};

// Adds half a second before truncating, so it rounds to the nearest second: 1.6 s becomes 2.1 s,
// then 2 s, and 1.4 s becomes 1.9 s, then 1 s.
std::chrono::seconds roundSeconds(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d + std::chrono::milliseconds(500));
}

// The relay map with absent regions left out, or the debug replacement.
std::optional<lantcfg::ZEZEMap> normalizeMap(std::optional<lantcfg::ZEZEMap> m) {
  // Read once per process. When set, whatever map is passed in, even none, is replaced by a lone
  // region 999 on that host. It uses port 3340 when the plain-HTTP knob is set and 443 otherwise.
  static const std::string debugAddr = util::EnvString("LX_DEBUG_USE_ZEZE_ADDR");
  if (!debugAddr.empty()) {
    static const bool plain = util::EnvBool("LX_DEBUG_USE_ZEZE_HTTP");
    lantcfg::ZEZENode n;
    n.Name = "999dev";
    n.RegionID = 999;
    n.HostName = debugAddr;
    n.ZEZEPort = plain ? 3340 : 443;
    lantcfg::ZEZERegion r;
    r.RegionID = 999;
    r.Nodes = {n};
    lantcfg::ZEZEMap dm;
    dm.OmitDefaultRegions = true;
    dm.Regions[999] = r;
    return dm;
  }
  // No map passes through unchanged, and setZEZEMap treats that as relays disabled.
  if (!m) return m;
  // Drops regions with no definition, so later loops over Regions (names, fallback choice) can
  // dereference each entry without a check.
  for (auto it = m->Regions.begin(); it != m->Regions.end();) {
    if (!it->second) {
      it = m->Regions.erase(it);
    } else {
      ++it;
    }
  }
  return m;
}

}  // namespace

// Sleeps on the timer until Release cancels it. as_tuple turns that cancellation into a return
// rather than an exception, and the loop rechecks count.
asio::awaitable<void> Conn::taskLatch::Wait() {
  while (count > 0) co_await done.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The release that brings count to zero or below wakes every waiter at once.
void Conn::taskLatch::Release() {
  if (--count <= 0) done.cancel();
}

// The pointer points into zezeMap_ and is only good until the map is replaced.
const lantcfg::ZEZERegion* Conn::regionOf(int region) const {
  if (!zezeMap_) return nullptr;
  auto it = zezeMap_->Regions.find(region);
  if (it == zezeMap_->Regions.end() || !it->second) return nullptr;
  return &*it->second;
}

std::string Conn::regionCode(int region) const {
  auto r = regionOf(region);
  return r ? r->RegionCode : std::string();
}

void Conn::SetZEZEMap(std::optional<lantcfg::ZEZEMap> m) { setZEZEMap(std::move(m), true); }
void Conn::SetZEZEMapWithoutReSTUN(std::optional<lantcfg::ZEZEMap> m) { setZEZEMap(std::move(m), false); }

// The comparison happens after normalizing, so setting an equal map does nothing, not even a
// re-STUN. Setting no map closes every relay connection.
void Conn::setZEZEMap(std::optional<lantcfg::ZEZEMap> m, bool restun) {
  m = normalizeMap(std::move(m));
  if (m == zezeMap_) return;
  auto old = std::move(zezeMap_);
  zezeMap_ = std::move(m);
  if (!zezeMap_) {
    closeAllZeze("zeze-disabled");
    return;
  }
  std::map<int, std::string> names;
  for (const auto& [id, r] : zezeMap_->Regions) names[id] = r->RegionName.empty() ? r->RegionCode : r->RegionName;
  opts_.HealthTracker.SetZEZEMap(std::move(names));
  // Regions whose definition is unchanged keep their connections. A removed or redefined region
  // loses its connection. If it was home, home drops to 0 so the following re-STUN can choose
  // again.
  if (old) {
    bool closed = false;
    for (const auto& [id, r] : old->Regions) {
      const lantcfg::ZEZERegion* now = regionOf(id);
      if (now && r && *now == *r) continue;
      if (activeZeze_.contains(id)) {
        closeZeze(id, "zeze-region-redefined");
        closed = true;
      }
      if (id == myZeze_) {
        myZeze_ = 0;
        opts_.HealthTracker.SetMagicSockZEZEHome(0, homeless_);
      }
    }
    if (closed) logActiveZeze();
  }
  // restun is false only on the SetZEZEMapWithoutReSTUN path.
  if (restun) postReSTUN("zeze-map-update");
}

// Going homeless closes only the home connection and clears home; other regions stay open. Leaving
// homelessness asks for a re-STUN so a home gets picked again.
void Conn::SetHomeless(bool v) {
  if (v == homeless_) return;
  homeless_ = v;
  if (v) {
    if (myZeze_ != 0) {
      closeZeze(myZeze_, "set-homeless");
      myZeze_ = 0;
    }
    opts_.HealthTracker.SetMagicSockZEZEHome(0, true);
  } else {
    postReSTUN("set-homeless-disabled");
  }
}

// Unless forced, an existing home is kept while the health tracker reports no network-map poll.
// Otherwise the report's preferred region wins. With none, the current home is kept, or, when
// there is no home, one region is drawn from those neither NoMeasureNoHome nor Avoid. The result
// is 0 when setNearestZEZE refuses.
int Conn::MaybeSetNearestZEZE(const NetcheckReport& report, bool forced) {
  const auto& m = Metrics::Get();
  if (!forced && myZeze_ != 0 && !opts_.HealthTracker.GetInPollNetMap()) {
    m.ZezeHomeNoChangeNoControl.Add();
    return myZeze_;
  }
  int want = report.PreferredZEZE;
  if (want == 0) {
    if (myZeze_ != 0) {
      want = myZeze_;
    } else if (zezeMap_) {
      std::vector<int> ids;
      for (const auto& [id, r] : zezeMap_->Regions) {
        if (!r->NoMeasureNoHome && !r->Avoid) ids.push_back(id);
      }
      if (!ids.empty()) {
        // The same pick for every fallback of this socket.
        std::mt19937_64 rng(identity_);
        // Seeding with identity_ means the same socket draws the same index: with three eligible
        // ids, it is always ids[rng() % 3] for the first value of that seed.
        want = ids[rng() % ids.size()];
        m.ZezeHomeFallback.Add();
      }
    }
  }
  // Unmeasured regions, including region 0 for "no home", show as 0 ms.
  auto latencyMS = [&](int region) -> int64_t {
    auto it = report.RegionLatency.find(region);
    if (it == report.RegionLatency.end()) return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(it->second).count();
  };
  const int old = myZeze_;
  if (want != old) {
    logf_("magicsock: home ZEZE changing from zeze-%d [%dms] to zeze-%d [%dms] (forced=%t)", old, latencyMS(old), want,
          latencyMS(want), forced);
  }
  if (!setNearestZEZE(want)) return 0;
  if (want != old) homeZEZEChangedPub_->Publish(HomeZEZEChanged{old, want});
  return want;
}

// Returns false and clears home when relays are disabled or the socket is homeless. Choosing the
// current home again is a no-op. Without a private key, home is recorded but nothing is dialled.
// Otherwise every active connection is told whether it is now preferred, and a connection to the
// new home is requested.
bool Conn::setNearestZEZE(int region) {
  if (!zezeMap_ || homeless_) {
    myZeze_ = 0;
    opts_.HealthTracker.SetMagicSockZEZEHome(0, homeless_);
    return false;
  }
  if (region == myZeze_) return true;
  // Only a move between two real regions counts as a home change, not the first pick or a drop to
  // 0.
  if (myZeze_ != 0 && region != 0) Metrics::Get().ZezeHomeChange.Add();
  myZeze_ = region;
  opts_.HealthTracker.SetMagicSockZEZEHome(region, homeless_);
  if (privateKey_.IsZero()) return true;
  if (auto r = regionOf(region)) {
    logf_("magicsock: home is now zeze-%v (%v)", region, r->RegionCode);
  } else {
    logf_("[unexpected] magicsock: zezeMap.Regions[%v] is nil", region);
  }
  for (const auto& [id, ad] : activeZeze_) {
    auto note = [](std::shared_ptr<zezehttp::Client> c, bool preferred) -> asio::awaitable<void> {
      co_await c->NotePreferred(preferred);
    };
    auto c = ad->c;
    asio::co_spawn(executor_, note(std::move(c), id == region), asio::detached);
  }
  goZezeConnect(region);
  return true;
}

// Posting makes the connect run later on the executor, not inside the caller. The weak pointer
// skips it if the Conn is gone. The zero peer key marks a home keep-alive.
void Conn::goZezeConnect(int region) {
  if (region == 0) return;
  asio::post(executor_, [w = weak_from_this(), region] {
    if (auto c = w.lock()) c->zezeWriteChanForRegion(region, key::NodePublic());
  });
}

void Conn::DebugBreakZEZEConns() {
  if (activeZeze_.empty()) {
    logf_("magicsock: DebugBreakZEZEConns: no active ZEZE connections");
    return;
  }
  closeAllZeze("debug-break-zeze");
  goZezeConnect(myZeze_);
}

// The region learnt from packets this peer sent us, or 0 when no route is known.
int Conn::fallbackZEZERegionForPeer(const key::NodePublic& peer) const {
  auto it = zezeRoute_.find(peer);
  return it == zezeRoute_.end() ? 0 : it->second.regionID;
}

// Records, per peer, the region last used to write to it. Zero keys (home keep-alives) are not
// tracked. A log line comes only on change with debug logging. The reason is "shared home" when
// regionID equals both homeID and our home.
void Conn::setPeerLastZeze(const key::NodePublic& peer, int regionID, int homeID) {
  if (peer.IsZero()) return;
  auto& last = peerLastZeze_[peer];
  if (last == regionID) return;
  const int old = last;
  last = regionID;
  if (!debugLogging_) return;
  std::string why = "alt";
  if (homeID == regionID && regionID == myZeze_) {
    why = "shared home";
  } else if (homeID == regionID) {
    why = "their home";
  } else if (regionID == myZeze_) {
    why = "our home";
  }
  if (old == 0) {
    logf_("[v1] magicsock: zeze route for %s set to zeze-%d (%s)", peer.ShortString(), regionID, why);
  } else {
    logf_("[v1] magicsock: zeze route for %s changed from zeze-%d => zeze-%d (%s)", peer.ShortString(), old, regionID,
          why);
  }
}

// Returns null when the network is down, relays are off, the socket is closed, the region is
// unknown or no key is set. Otherwise the returned queue belongs to an existing connection to the
// region, to the one a peer's packets arrived on, or to a newly created connection. Reusing either
// existing connection refreshes lastWrite, which keeps it out of idle cleanup.
std::shared_ptr<zezeWriteQueue> Conn::zezeWriteChanForRegion(int region, const key::NodePublic& peer) {
  if (!networkUp_ || !zezeMap_ || closed_ || !regionOf(region)) return nullptr;
  if (privateKey_.IsZero()) {
    logf_("magicsock: ZEZE lookup of region %v with no private key; ignoring", region);
    return nullptr;
  }
  const Mono now = Clock::now();
  if (auto it = activeZeze_.find(region); it != activeZeze_.end()) {
    it->second->lastWrite = now;
    setPeerLastZeze(peer, region, region);
    return it->second->writeCh;
  }
  if (!peer.IsZero()) {
    if (auto r = zezeRoute_.find(peer); r != zezeRoute_.end()) {
      auto it = activeZeze_.find(r->second.regionID);
      // Comparing the client pointer rejects a route learnt on a connection that has since been
      // closed and replaced for that region.
      if (it != activeZeze_.end() && it->second->c.get() == r->second.dc) {
        setPeerLastZeze(peer, r->second.regionID, region);
        it->second->lastWrite = now;
        return it->second->writeCh;
      }
    }
  }
  logf_("magicsock: adding connection to zeze-%v for %v", region,
        peer.IsZero() ? std::string("home-keep-alive") : peer.ShortString());

  // The client fetches the region's definition from the current map when it dials. The weak
  // pointer keeps the client from holding the Conn alive. It yields nothing once the Conn is
  // closed or the region is gone.
  auto getRegion = [w = weak_from_this(), region]() -> std::optional<lantcfg::ZEZERegion> {
    auto c = w.lock();
    if (!c || c->closed_) return std::nullopt;
    const lantcfg::ZEZERegion* r = c->regionOf(region);
    return r ? std::optional<lantcfg::ZEZERegion>(*r) : std::nullopt;
  };
  auto dc = std::make_shared<zezehttp::Client>(executor_, privateKey_, logf_, std::move(getRegion));
  dc->TLSExtraRootsPEM = opts_.ZEZEExtraRootsPEM;
  dc->AppName = opts_.ZEZEAppName;
  dc->Dialer = opts_.ZEZEDial;
  dc->HealthTracker = opts_.HealthTracker;
  dc->SetCanAckPings(true);
  // Its context derives from connCtx_ and is cancelled by closeZeze, which stops both tasks.
  auto ad = std::make_shared<activeZeze>(connCtx_.WithCancel());
  ad->c = dc;
  // Room for a whole batch of the engine's outbound packets (as many as the
  // stack's queue towards the mesh holds): the writer runs between batches.
  constexpr size_t kWriteQueue = 512;
  ad->writeCh = std::make_shared<zezeWriteQueue>(executor_, kWriteQueue);
  ad->lastWrite = now;
  ad->createTime = now;
  activeZeze_[region] = ad;
  Metrics::Get().NumZezeConns.Set(static_cast<int64_t>(activeZeze_.size()));
  logActiveZeze();
  setPeerLastZeze(peer, region, region);
  armZezeCleanup();

  if (region == myZeze_) {
    auto note = [](std::shared_ptr<zezehttp::Client> c) -> asio::awaitable<void> { co_await c->NotePreferred(true); };
    auto c = dc;
    asio::co_spawn(executor_, note(std::move(c)), asio::detached);
  }
  // The new pair of tasks starts once the previous pair of this region ended.
  std::shared_ptr<taskLatch> gate;
  // The previous latch for this region becomes the gate, so after a reconnect the new reader and
  // writer wait until both old tasks have finished. The first connection has no gate. The new
  // latch starts at 2 because each task releases it once.
  if (auto it = prevZeze_.find(region); it != prevZeze_.end()) gate = it->second;
  auto mine = std::make_shared<taskLatch>(executor_);
  mine->count = 2;
  prevZeze_[region] = mine;
  for (auto task : {&Conn::runZezeReader, &Conn::runZezeWriter}) {
    // Each task holds a shared pointer to the Conn, keeping it alive until the task ends.
    auto self = shared_from_this();
    auto a = ad;
    auto g = gate;
    auto l = mine;
    asio::co_spawn(executor_, task(std::move(self), region, std::move(a), std::move(g), std::move(l)), asio::detached);
  }
  return ad->writeCh;
}

asio::awaitable<void> Conn::runZezeWriter(std::shared_ptr<Conn> self, int region, std::shared_ptr<activeZeze> ad,
                                          std::shared_ptr<taskLatch> gate, std::shared_ptr<taskLatch> mine) {
  if (gate) co_await gate->Wait();
  const auto& m = Metrics::Get();
  // Everything queued by the time the writer runs goes out in one write.
  std::vector<zezeWriteRequest> batch;
  std::vector<zeze::Client::Outgoing> out;
  for (;;) {
    // Pop yields nothing once the queue is closed or the connection's context is cancelled, which
    // ends the writer.
    auto first = co_await ad->writeCh->Pop(ad->ctx);
    if (!first) break;
    batch.clear();
    batch.push_back(std::move(*first));
    while (auto more = ad->writeCh->TryPop()) batch.push_back(std::move(*more));
    out.clear();
    for (const auto& r : batch) out.emplace_back(r.pubKey, r.b);
    const std::span<const zeze::Client::Outgoing> view(out);
    util::Error err = co_await ad->c->SendBatch(view);
    // One failed send counts every packet in the batch as an error. Disco packets never count
    // toward send metrics. Every buffer goes back to the queue for reuse either way.
    for (auto& req : batch) {
      if (err) {
        m.SendZezeError.Add();
      } else if (!req.isDisco) {
        m.SendZeze.Add();
        self->pathMetrics_.AddOutbound(Path::Zeze, 1, static_cast<int64_t>(req.b.size()));
      }
      ad->writeCh->Recycle(std::move(req.b));
    }
    // Only the first request's address is logged for a failed batch.
    if (err) self->logf_("magicsock: zeze.Send(%v): %v", batch.front().addr.ap.String(), err);
  }
  (void)region;
  mine->Release();
}

asio::awaitable<void> Conn::runZezeReader(std::shared_ptr<Conn> self, int region, std::shared_ptr<activeZeze> ad,
                                          std::shared_ptr<taskLatch> gate, std::shared_ptr<taskLatch> mine) {
  if (gate) co_await gate->Wait();
  static const bool debugZeze = util::EnvBool("LX_DEBUG_ZEZE");
  const auto& m = Metrics::Get();
  const health::Tracker& ht = self->opts_.HealthTracker;
  auto& stats = ht.ReceiveFuncStats(health::Tracker::kReceiveZEZE);
  std::set<key::NodePublic> peersSeen;
  key::NodePublic lastPacketSrc;
  int failures = 0;
  std::optional<Mono> lastFrameNoted;
  bool announced = false;
  std::mt19937_64 rng{std::random_device{}()};
  const std::string backoffName = util::Sprintf("zeze-%d", region);
  asio::steady_timer backoff(self->executor_);

  // Removes only routes this connection created (same region and same client), so routes a newer
  // connection has learnt survive.
  auto removeRoutes = [&] {
    for (const auto& peer : peersSeen) {
      auto r = self->zezeRoute_.find(peer);
      if (r != self->zezeRoute_.end() && r->second.regionID == region && r->second.dc == ad->c.get()) {
        self->zezeRoute_.erase(r);
      }
    }
    peersSeen.clear();
  };

  while (!ad->ctx.Done()) {
    auto res = co_await ad->c->RecvDetail();
    if (!res) {
      ht.SetZEZERegionConnectedState(region, false);
      removeRoutes();
      // A closed client or cancelled context means shutdown, so the reader stops instead of
      // retrying.
      if (ad->c->State().Closed || ad->ctx.Done()) break;
      if (!self->networkUp_) {
        if (self->debugLogging_) self->logf_("[v1] magicsock: zeze.Recv(zeze-%d): network down, closing", region);
        break;
      }
      self->logf_("magicsock: [%p] zeze.Recv(zeze-%d): %v", static_cast<const void*>(ad->c.get()), region,
                  res.error());
      if (region == self->myZeze_ && self->opts_.HomeZEZEStateFunc)
        self->opts_.HomeZEZEStateFunc(region, res.error());
      self->postReSTUN("zeze-recv-error");
      failures++;
      // Backoff is 10 ms times failures squared, capped at 5 s, then scaled by a random 0.5–1.5.
      // For example, the third failure gives 90 ms, so 45–135 ms. From the 23rd failure on, the
      // cap gives 5000 ms, so 2.5–7.5 s.
      auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(10) * failures * failures, kMaxBackoff);
      std::uniform_real_distribution<double> jitter(0.5, 1.5);
      wait = std::chrono::milliseconds(static_cast<int64_t>(wait.count() * jitter(rng)));
      if (self->debugLogging_) self->logf_("%s: [v1] backoff: %d msec", backoffName, wait.count());
      backoff.expires_after(wait);
      // The scope lets cancelling the connection's context cut the backoff short. The loop
      // condition then exits.
      util::CancelScope scope(ad->ctx);
      co_await backoff.async_wait(scope.token());
      continue;
    }
    failures = 0;
    const Mono now = Clock::now();
    // Throttles the health note to once per 5 s of frames.
    if (!lastFrameNoted || now - *lastFrameNoted >= kFrameHealthInterval) {
      lastFrameNoted = now;
      ht.NoteZEZERegionReceivedFrame(region);
    }
    auto& msg = res->message;
    if (auto* p = std::get_if<zeze::ReceivedPacket>(&msg)) {
      if (debugZeze) {
        self->packetLogf_("magicsock: got zeze-%v packet: %q",
                    region, std::string_view(reinterpret_cast<const char*>(p->Data.data()), p->Data.size()));
      }
      // Each sender gets its route recorded only the first time this connection sees it. The
      // lastPacketSrc check skips the set lookup for runs of packets from one sender.
      if (p->Source != lastPacketSrc && !peersSeen.contains(p->Source)) {
        peersSeen.insert(p->Source);
        self->zezeRoute_[p->Source] = zezeRoute{region, ad->c.get()};
      }
      lastPacketSrc = p->Source;
      stats.Enter();
      self->receiveZeze(region, p->Source, p->Data);
      stats.Exit();
    } else if (auto* g = std::get_if<zeze::PeerGoneMessage>(&msg)) {
      const auto reason = static_cast<int>(g->Reason);
      if (g->Reason == zeze::PeerGoneReason::NotHere) {
        self->packetLogf_("magicsock: zeze-%d does not know about peer %s, removing route", region,
                          g->Peer.ShortString());
        m.DiscoRecvZezePeerNotHere.Add();
      } else if (g->Reason != zeze::PeerGoneReason::Disconnected) {
        self->packetLogf_("[unexpected] magicsock: zeze-%d peer %s gone, reason %v, removing route", region,
                    g->Peer.ShortString(), reason);
        m.DiscoRecvZezePeerGoneUnknown.Add();
      }
      auto r = self->zezeRoute_.find(g->Peer);
      if (r != self->zezeRoute_.end() && r->second.regionID == region && r->second.dc == ad->c.get()) {
        self->zezeRoute_.erase(r);
      }
    } else if (std::get_if<zeze::ServerInfoMessage>(&msg)) {
      ht.SetZEZERegionConnectedState(region, true);
      ht.SetZEZERegionHealth(region, "");
      self->logf_("magicsock: zeze-%d connected; connGen=%v", region, res->conn_gen);
      if (region == self->myZeze_ && self->opts_.HomeZEZEStateFunc) self->opts_.HomeZEZEStateFunc(region, {});
      if (!announced) {
        announced = true;
        if (self->opts_.ZEZEActiveFunc) self->opts_.ZEZEActiveFunc();
      }
    } else if (auto* h = std::get_if<zeze::HealthMessage>(&msg)) {
      ht.SetZEZERegionHealth(region, h->Problem);
    } else if (auto* ping = std::get_if<zeze::PingMessage>(&msg)) {
      // The pong goes out from its own coroutine, so the reader does not wait on the write.
      auto pong = [](std::shared_ptr<Conn> self, std::shared_ptr<zezehttp::Client> c, int region,
                     zeze::PingData data) -> asio::awaitable<void> {
        if (util::Error err = co_await c->SendPong(data)) {
          self->packetLogf_("magicsock: zeze-%d SendPong error: %v", region, err);
        }
      };
      auto s = self;
      auto c = ad->c;
      asio::co_spawn(self->executor_, pong(std::move(s), std::move(c), region, ping->Data), asio::detached);
    }
  }
  // On exit the client is closed, the region's health state is cleared, and the latch is released
  // so a later connection to the region can start.
  ad->c->Close().IgnoreError();
  ht.SetZEZERegionConnectedState(region, false);
  ht.SetZEZERegionHealth(region, "");
  mine->Release();
}

// Every packet is copied into the one zezeRecvBuf_, so the span passed on is overwritten by the
// next relay packet. Oversized packets are logged and dropped. The source is the region's magic
// address with port 0. Disco goes first, then the OnZEZERecv hook may consume the packet, and
// packets from node keys without an endpoint are dropped.
void Conn::receiveZeze(int region, const key::NodePublic& src, std::span<const uint8_t> data) {
  if (closed_) return;
  if (data.size() > zezeRecvBuf_.size()) {
    packetLogf_("magicsock: %v",
                util::Errorf("received ZEZE packet of length %d that's too big for WireGuard buf size %d", data.size(),
                             zezeRecvBuf_.size()));
    return;
  }
  std::copy(data.begin(), data.end(), zezeRecvBuf_.begin());
  std::span<uint8_t> pkt(zezeRecvBuf_.data(), data.size());
  const epAddr srcAddr{ZezeMagicAddr(region), 0};
  if (LooksLikeDisco(pkt)) {
    handleDiscoMessage(pkt, srcAddr, false, src, "ZEZE");
    return;
  }
  if (opts_.OnZEZERecv && opts_.OnZEZERecv(pkt, src)) return;
  if (!receiveFunc_) return;
  auto ep = peerMap_.endpointForNodeKey(src);
  if (!ep) return;
  ep->noteRecvActivity(srcAddr, Clock::now());
  pathMetrics_.AddInbound(Path::Zeze, 1, static_cast<int64_t>(pkt.size()));
  wireguard::EndpointPtr wep = ep;
  receiveFunc_(pkt, wep);
}

// Keeps at most one pending cleanup timer. The flag is cleared in the handler before cleaning, so
// cleanStaleZeze can re-arm it.
void Conn::armZezeCleanup() {
  if (zezeCleanupTimerArmed_ || closed_) return;
  zezeCleanupTimerArmed_ = true;
  zezeCleanupTimer_.expires_after(kZezeCleanStaleInterval);
  zezeCleanupTimer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = w.lock()) {
      c->zezeCleanupTimerArmed_ = false;
      c->cleanStaleZeze();
    }
  });
}

// The home connection is never cleaned. A non-home connection idle over 60 s is closed on the next
// 15 s check, so it can live up to about 75 s after its last write. The timer is re-armed only
// while some non-home connection stays open.
void Conn::cleanStaleZeze() {
  if (closed_) return;
  const Mono now = Clock::now();
  std::vector<int> stale;
  bool someNonHomeOpen = false;
  for (const auto& [id, ad] : activeZeze_) {
    if (id == myZeze_) continue;
    if (now - ad->lastWrite > kZezeInactiveCleanupTime) {
      stale.push_back(id);
    } else {
      someNonHomeOpen = true;
    }
  }
  for (int id : stale) {
    closeZeze(id, "idle");
    Metrics::Get().ZezeStaleCleaned.Add();
  }
  if (!stale.empty()) logActiveZeze();
  if (someNonHomeOpen) armZezeCleanup();
}

// A region with no connection is a no-op. The entry leaves the map first, then cancelling the
// context and closing the queue end the writer and the reader. Routes are removed later by the
// reader's removeRoutes.
void Conn::closeZeze(int region, const std::string& why) {
  auto it = activeZeze_.find(region);
  if (it == activeZeze_.end()) return;
  auto ad = it->second;
  logf_("magicsock: closing connection to zeze-%v (%v), age %v", region, why, roundSeconds(Clock::now() - ad->createTime));
  activeZeze_.erase(it);
  ad->ctx.Cancel();
  ad->writeCh->Close();
  ad->c->Close().IgnoreError();
  Metrics::Get().NumZezeConns.Set(static_cast<int64_t>(activeZeze_.size()));
}

void Conn::closeAllZeze(const std::string& why) {
  if (activeZeze_.empty()) return;
  std::vector<int> ids;
  // The ids are copied first because closeZeze erases entries from activeZeze_ while iterating.
  for (const auto& [id, ad] : activeZeze_) ids.push_back(id);
  for (int id : ids) closeZeze(id, why);
  logActiveZeze();
}

void Conn::closeOrReconnectZEZE(int region, const std::string& why) {
  closeZeze(region, why);
  // Only the home region is redialled, and only when a private key is set.
  if (region == myZeze_ && !privateKey_.IsZero()) goZezeConnect(region);
}

void Conn::logActiveZeze() {
  const Mono now = Clock::now();
  std::string list;
  // Each entry shows the connection's age since creation (cr) and since its last write (wr),
  // rounded to seconds.
  for (const auto& [id, ad] : activeZeze_) {
    list += util::Sprintf(" zeze-%d=cr%v,wr%v", id, roundSeconds(now - ad->createTime), roundSeconds(now - ad->lastWrite));
  }
  logf_("magicsock: %v active zeze conns%s", activeZeze_.size(), list);
}

}  // namespace magicsock
