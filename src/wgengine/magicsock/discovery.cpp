// The discovery protocol's send and receive paths: sealing a message for a
// peer and writing it to a UDP address or a relay, and opening, checking and
// dispatching the packets that arrive. What a peer's endpoint does with pings,
// pongs and call-me-maybe messages is in endpoint.cpp.
#include <boost/asio/post.hpp>

#include "util/envknob.h"
#include "util/overloaded.h"
#include "wgengine/magicsock/counters.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/magicsock/debugknobs.h"

namespace magicsock {

namespace {

using namespace std::chrono_literals;

// Own endpoints older than this are refreshed before a call-me-maybe.
constexpr std::chrono::seconds kCallMeMaybeFreshness{27};
// A ping from the same source within this long is most likely a heartbeat.
constexpr std::chrono::seconds kLikelyHeartbeat{5};

}  // namespace

// Returns the record for a peer's disco key and creates it on first use. try_emplace leaves an
// existing entry untouched, so the shared secret from this node's disco private key and the peer's
// public key is derived only once per key. Later seals and opens reuse that secret.
Conn::discoInfo& Conn::discoInfoForKnownPeer(const key::DiscoPublic& k) {
  auto [it, isNew] = discoInfo_.try_emplace(k);
  if (isNew) {
    it->second.discoKey = k;
    it->second.discoShort = k.ShortString();
    it->second.sharedKey = discoPrivate_.Shared(k);
  }
  return it->second;
}

// Drops each record whose disco key no peer in peerMap_ still holds. A record made again later
// derives its shared key afresh through discoInfoForKnownPeer.
void Conn::pruneDiscoInfo() {
  std::erase_if(discoInfo_, [this](const auto& kv) { return !peerMap_.knownPeerDiscoKey(kv.first); });
}

// Seals m for dstDisco and passes it to sendAddr, returning sendAddr's result: an error, or
// whether the packet went out. Three checks run before any bytes are built, each returning an
// error: closed, relay-binding type, then unknown peer.
util::Result<bool> Conn::sendDiscoMessage(const epAddr& dst, const key::NodePublic& dstKey,
                                          const key::DiscoPublic& dstDisco, const disco::Message& m, discoLog level) {
  static const util::Error errClosed = util::Error::New("Conn closed");
  static const util::Error errUnknownPeer = util::Error::New("unknown peer");
  static const util::Error errUnknownRelay = util::Error::New("unknown relay server");
  if (closed_) return errClosed;
  // Relay-binding messages are sealed for a peer relay server, whose
  // handshakes this node does not run.
  if (std::holds_alternative<disco::BindUDPRelayEndpoint>(m) ||
      std::holds_alternative<disco::BindUDPRelayEndpointAnswer>(m)) {
    return errUnknownRelay;
  }
  if (!peerMap_.knownPeerDiscoKey(dstDisco)) return errUnknownPeer;
  const discoInfo& di = discoInfoForKnownPeer(dstDisco);

  std::vector<uint8_t> pkt;
  pkt.reserve(512);
  // For a destination with a VNI, the packet starts with a Geneve header marked as disco. The
  // buffer is resized so the header can be encoded in place, and the sealed disco packet follows
  // those kGeneveHeaderLen bytes.
  if (dst.HasVNI()) {
    GeneveHeader h;
    h.Protocol = kGeneveProtocolDisco;
    h.VNI = dst.vni;
    pkt.resize(kGeneveHeaderLen);
    if (util::Error err = h.Encode(std::span(pkt).first<kGeneveHeaderLen>())) return err;
  }
  disco::AppendPacket(pkt, discoPrivate_.Public(), di.sharedKey, m);

  const auto& dm = DiscoMetrics::Get();
  const bool viaZeze = dst.IsZeze();
  (viaZeze ? dm.SendZeze : dm.SendUDP).Add();
  auto sent = sendAddr(dst, dstKey, pkt, true);
  if (sent.ok() && *sent) {
    (viaZeze ? dm.SentZeze : dm.SentUDP).Add();
    if (std::holds_alternative<disco::Ping>(m)) dm.SentPing.Add();
    if (std::holds_alternative<disco::Pong>(m)) dm.SentPong.Add();
    if (std::holds_alternative<disco::CallMeMaybe>(m)) dm.SentCallMeMaybe.Add();
    // Always-level messages are logged whenever debugLogging_ is on. Verbose ones, such as pongs,
    // also need DebugDisco().
    const bool logIt = level == discoLog::Always || (level == discoLog::Verbose && DebugDisco());
    if (logIt && debugLogging_) {
      packetLogf_("[v1] magicsock: disco: %v->%v (%v, %v) sent %v len %v\n", discoShort(), di.discoShort,
                  dstKey.ShortString(), dst.String(), disco::MessageSummary(m), pkt.size());
    }
  } else if (!sent.ok() && networkUp_) {
    packetLogf_("magicsock: disco: failed to send %v to %v %s: %v", disco::MessageSummary(m), dst.String(),
                dstKey.ShortString(), sent.error());
  }
  return sent;
}

// Asks the peer, through its ZEZE address, to ping this node's endpoints. With stale endpoints it
// stores a callback keyed by the endpoint's pointer, so repeated stale calls for one peer replace
// each other rather than queue. It then requests a re-STUN, and the callback re-enters here with
// fresh endpoints.
void Conn::enqueueCallMeMaybe(const epAddr& zezeAddr, const std::shared_ptr<endpoint>& ep) {
  if (closed_ || !ep->disco) return;
  const Mono now = Clock::now();
  // A zero time means endpoints were never gathered. For example, a list gathered 30 s ago fails
  // 30 >= 27 and is refreshed before sending.
  if (lastEndpointsTime_ == Mono{} || now - lastEndpointsTime_ >= kCallMeMaybeFreshness) {
    if (debugLogging_) logf_("[v1] magicsock: want call-me-maybe but endpoints stale; restunning");
    onEndpointRefreshed_[ep.get()] = {ep, [this, zezeAddr, w = std::weak_ptr<endpoint>(ep)] {
                                        auto e = w.lock();
                                        if (!e) return;
                                        if (debugLogging_) {
                                          logf_("[v1] magicsock: STUN done; sending call-me-maybe to %v %v",
                                                e->activeDiscoKey().ShortString(), e->publicKey.ShortString());
                                        }
                                        enqueueCallMeMaybe(zezeAddr, e);
                                      }};
    postReSTUN("refresh-for-peering");
    return;
  }
  disco::CallMeMaybe cmm;
  for (const auto& e : lastEndpoints_) cmm.MyNumber.push_back(e.Addr);
  // Sent from a posted task that holds copies of the keys and message, so it runs after this call
  // returns. A Conn destroyed meanwhile is skipped through the weak pointer, and the send result
  // is discarded.
  asio::post(executor_, [w = weak_from_this(), zezeAddr, nk = ep->publicKey, dk = ep->activeDiscoKey(), cmm] {
    if (auto c = w.lock()) (void)c->sendDiscoMessage(zezeAddr, nk, dk, cmm, discoLog::Always);
  });
}

void Conn::handleDiscoMessage(std::span<const uint8_t> msg, const epAddr& src, bool relayHandshake,
                              const key::NodePublic& zezeSrc, std::string_view via) {
  // Entry for each disco-looking packet, whether it came by UDP or relay. The checks run in a
  // fixed order: magic, closed or no private key, control bit, known sender, box opens, message
  // parses. Each failure returns with at most a counter and a debug line, so nothing is answered.
  if (!disco::LooksLikeDisco(msg)) return;
  const auto& dm = DiscoMetrics::Get();
  const key::DiscoPublic sender = disco::Sender(msg);
  if (closed_ || privateKey_.IsZero()) return;
  if (DebugDisco()) {
    packetLogf_("magicsock: disco: got disco-looking frame from %v via %s len %v", sender.ShortString(), via,
                msg.size());
  }
  if (relayHandshake) {
    // Only a peer relay server sets the control bit, and this node has no
    // handshakes running with one.
    if (DebugDisco()) {
      packetLogf_("magicsock: disco: ignoring disco-looking relay handshake frame, no active handshakes with key %v over %v",
                  sender.ShortString(), src.String());
    }
    return;
  }
  if (!peerMap_.knownPeerDiscoKey(sender)) {
    dm.RecvBadPeer.Add();
    if (DebugDisco()) packetLogf_("magicsock: disco: ignoring disco-looking frame, don't know of key %v", sender.ShortString());
    return;
  }
  discoInfo& di = discoInfoForKnownPeer(sender);
  const bool viaZeze = src.IsZeze();
  // This runs before the box is opened. Any packet whose sender key is known therefore stamps the
  // endpoint mapped to that source address.
  if (!viaZeze) {
    if (auto ep = peerMap_.endpointForEpAddr(src)) ep->lastRecvUDPAny = Clock::now();
  }
  auto plain = disco::Open(msg, di.sharedKey);
  if (!plain) {
    // The usual case when a peer still holds an old key of this node.
    dm.RecvBadKey.Add();
    if (DebugDisco()) {
      packetLogf_("magicsock: disco: failed to open naclbox from %v (wrong rcpt?) via %s", sender.ShortString(), via);
    }
    return;
  }
  auto parsed = disco::Parse(*plain);
  if (DebugDisco()) {
    packetLogf_("magicsock: disco: disco.Parse = %T, %v", parsed.ok() ? std::string(disco::TypeName(*parsed)) : "error",
                parsed.ok() ? disco::MessageSummary(*parsed) : parsed.error().Message());
  }
  if (!parsed) {
    dm.RecvBadParse.Add();  // perhaps a type of a newer peer
    return;
  }
  (viaZeze ? dm.RecvZeze : dm.RecvUDP).Add();

  std::visit(util::Overloaded{
                 [&](const disco::Ping& m) {
                   dm.RecvPing.Add();
                   handlePing(m, src, di, zezeSrc);
                 },
                 [&](const disco::Pong& m) {
                   dm.RecvPong.Add();
                   // Peer relays, which would take pongs nobody claims, are not used.
                   peerMap_.forEachEndpointWithDiscoKey(
                       sender, [&](const std::shared_ptr<endpoint>& ep) { return !ep->handlePongConn(m, src); });
                 },
                 [&](const disco::CallMeMaybe& m) {
                   // relayedSender returns the endpoint only for a message delivered over ZEZE by
                   // a known node whose active disco key is the sender. Otherwise it returns null,
                   // after counting and logging.
                   auto ep = relayedSender({"CallMeMaybe", &dm.RecvCallMeMaybeBadNode, &dm.RecvCallMeMaybeBadDisco}, src,
                                           zezeSrc, sender);
                   if (!ep) return;
                   dm.RecvCallMeMaybe.Add();
                   if (debugLogging_) {
                     logf_("[v1] magicsock: disco: %v<-%v (%v, %v)  got call-me-maybe, %d endpoints", discoShort(),
                           di.discoShort, ep->publicKey.ShortString(), src.String(), m.MyNumber.size());
                   }
                   // Handled on the loop later, and only if both the endpoint and the Conn still
                   // exist and the Conn is not closing.
                   asio::post(executor_, [w = std::weak_ptr<endpoint>(ep), wc = weak_from_this(), m] {
                     auto e = w.lock();
                     auto conn = wc.lock();
                     if (e && conn && !conn->closing()) e->handleCallMeMaybe(m);
                   });
                 },
                 [&](const disco::CallMeMaybeVia& m) {
                   // The trailing true marks a peer-relay path, which also requires the relay
                   // client to be enabled and the peer to be relay capable. Past those checks the
                   // message is only counted and logged.
                   auto ep = relayedSender(
                       {"CallMeMaybeVia", &dm.RecvCallMeMaybeViaBadNode, &dm.RecvCallMeMaybeViaBadDisco, true}, src,
                       zezeSrc, sender);
                   if (!ep) return;
                   dm.RecvCallMeMaybeVia.Add();
                   // Paths through peer relays are not built by this node.
                   if (debugLogging_) {
                     logf_("[v1] magicsock: disco: %v<-%v via %v (%v, %v)  got call-me-maybe-via, %d endpoints",
                           discoShort(), di.discoShort, m.ServerDisco.ShortString(), ep->publicKey.ShortString(),
                           src.String(), m.AddrPorts.size());
                   }
                 },
                 [&](const disco::AllocateUDPRelayEndpointRequest& m) {
                   auto ep = relayedSender({"AllocateUDPRelayEndpointRequest"}, src, zezeSrc, sender);
                   if (!ep) return;
                   // The request must list the sender as one of its two client keys, or it is
                   // counted as bad.
                   if (m.ClientDisco[0] != sender && m.ClientDisco[1] != sender) {
                     dm.RecvAllocRequestBadDisco.Add();
                     packetLogf_("magicsock: disco: %s from %v; %v does not contain sender's disco key",
                                 "AllocateUDPRelayEndpointRequest", ep->publicKey.ShortString(), sender.ShortString());
                     return;
                   }
                   dm.RecvAllocRequest.Add();  // no relay server here to serve it
                 },
                 [&](const disco::AllocateUDPRelayEndpointResponse&) {
                   // With a null badNode counter, an unknown node is logged but not counted for
                   // this kind.
                   if (relayedSender({"AllocateUDPRelayEndpointResponse", nullptr, &dm.RecvAllocResponseBadDisco}, src,
                                     zezeSrc, sender)) {
                     dm.RecvAllocResponse.Add();
                   }
                 },
                 [](const auto&) {},  // relay-binding messages come only with the control bit
             },
             *parsed);
}

std::shared_ptr<endpoint> Conn::relayedSender(const relayedKind& kind, const epAddr& src,
                                              const key::NodePublic& zezeSrc, const key::DiscoPublic& sender) {
  // The ZEZE check comes first, so a call-me-maybe sent by plain UDP is refused before peer state
  // is looked up, as the "[unexpected] … should only come via ZEZE" log shows. A null counter in
  // kind skips counting for that failure.
  if (!src.IsZeze() || zezeSrc.IsZero()) {
    packetLogf_("[unexpected] %s packets should only come via ZEZE", kind.name);
    return nullptr;
  }
  auto ep = peerMap_.endpointForNodeKey(zezeSrc);
  if (!ep) {
    if (kind.badNode) kind.badNode->Add();
    packetLogf_("magicsock: disco: ignoring %s from %v; %v is unknown", kind.name, sender.ShortString(),
                zezeSrc.ShortString());
    return nullptr;
  }
  if (kind.peerRelayPath && !relayClientEnabled_) {
    packetLogf_("magicsock: disco: ignoring %s from %v; disable-relay-client node attr is set", kind.name,
                sender.ShortString());
    return nullptr;
  }
  if (kind.peerRelayPath && !ep->relayCapable) {
    packetLogf_("magicsock: disco: ignoring %s from %v; %v is not known to be relay capable", kind.name,
                sender.ShortString(), ep->publicKey.ShortString());
    return nullptr;
  }
  if (ep->activeDiscoKey() != sender) {
    if (kind.badDisco) kind.badDisco->Add();
    packetLogf_("[unexpected] %s from peer via ZEZE whose netmap discokey != disco source", kind.name);
    return nullptr;
  }
  // Logs first contact when the peer has no valid direct address yet, with microseconds since
  // initializedAt_.
  if (!ep->bestAddr.IsValid()) {
    const auto usec = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - initializedAt_).count();
    packetLogf_("magicsock: new contact: peer=%s usec=%d cached=%v via=zeze", ep->publicKey.ShortString(), usec,
                usingCachedNetmap_);
  }
  return ep;
}

void Conn::handlePing(const disco::Ping& m, const epAddr& src, discoInfo& di, const key::NodePublic& zezeSrc) {
  static const bool neverDirect = util::EnvBool("LX_DEBUG_NEVER_DIRECT_UDP");
  const Mono now = Clock::now();
  // Only logging depends on this flag. For example, pings from one source at t=0 and t=3 s make
  // the second one a heartbeat, while one at t=6 s is not. The source and time are recorded for
  // every ping, including ones dropped below.
  const bool likelyHeartbeat = src == di.lastPingFrom && now - di.lastPingTime < kLikelyHeartbeat;
  di.lastPingFrom = src;
  di.lastPingTime = now;
  const bool viaZeze = src.IsZeze();
  if (src.HasVNI()) {
    // Pings over a peer relay belong to its handshakes, which this node
    // does not run.
    if (viaZeze) {
      packetLogf_("[unexpected] got Geneve-encapsulated disco ping from %v/%v over ZEZE", src.String(), di.discoShort);
    }
    return;
  }
  if (neverDirect && !viaZeze) return;

  // Which peer sent it, when that is certain: WireGuard packets from the same
  // source then belong to that peer at once.
  if (!viaZeze) {
    key::NodePublic owner;
    if (!m.NodeKey.IsZero()) {
      auto ep = peerMap_.endpointForNodeKey(m.NodeKey);
      if (ep && ep->activeDiscoKey() == di.discoKey) owner = m.NodeKey;
    }
    if (owner.IsZero()) {
      int n = 0;
      peerMap_.forEachEndpointWithDiscoKey(di.discoKey, [&](const std::shared_ptr<endpoint>& ep) {
        owner = ep->publicKey;
        return ++n < 2;
      });
      if (n != 1) owner = {};
    }
    if (!owner.IsZero()) peerMap_.setNodeKeyForEpAddr(src, owner);
  }

  int numNodes = 0;
  key::NodePublic dstKey;
  if (viaZeze) {
    if (peerMap_.endpointForNodeKey(zezeSrc)) {
      numNodes = 1;
      dstKey = zezeSrc;
    }
  } else {
    // Each endpoint with this disco key gets src as a candidate. A TxID already seen from src
    // makes addCandidateEndpoint return true, and the whole ping is dropped without a pong. dstKey
    // ends as the last endpoint visited; numNodes > 1 only changes the log label.
    bool duplicate = false;
    peerMap_.forEachEndpointWithDiscoKey(di.discoKey, [&](const std::shared_ptr<endpoint>& ep) {
      if (ep->addCandidateEndpoint(src.ap, m.TxID)) {
        duplicate = true;
        return false;
      }
      numNodes++;
      dstKey = ep->publicKey;
      return true;
    });
    if (duplicate) return;
  }
  if (numNodes == 0) {
    packetLogf_("[unexpected] got disco ping from %v/%v for node not in peers", src.String(), di.discoShort);
    return;
  }
  if ((!likelyHeartbeat || DebugDisco()) && debugLogging_) {
    const std::string node = numNodes > 1 ? "[one-of-multi]" : dstKey.ShortString();
    packetLogf_("[v1] magicsock: disco: %v<-%v (%v, %v)  got ping tx=%x padding=%v", discoShort(), di.discoShort, node,
                src.String(), std::span(m.TxID).first(6), m.Padding);
  }
  // The pong echoes the TxID and reports src as this node saw it. It goes back to that same
  // address, UDP or relay, from a posted task at Verbose log level.
  disco::Pong pong;
  pong.TxID = m.TxID;
  pong.Src = src.ap;
  asio::post(executor_, [w = weak_from_this(), src, dstKey, dk = di.discoKey, pong] {
    if (auto c = w.lock()) (void)c->sendDiscoMessage(src, dstKey, dk, pong, discoLog::Verbose);
  });
}

}  // namespace magicsock
