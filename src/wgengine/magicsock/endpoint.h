// The per-peer endpoint: what WireGuard sends to for one peer. It keeps the
// peer's candidate addresses, its best direct path and how long that path is
// trusted, and its home relay region, and on every send picks the UDP
// address, the relay, or both.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "disco/disco.h"
#include "lantcfg/node.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "util/errors.h"
#include "util/time.h"
#include "wgengine/magicsock/packet.h"
#include "wgengine/magicsock/path_status.h"
#include "wireguard/bind.h"

namespace magicsock {

class Conn;
namespace asio = boost::asio;

// When a discovery message is logged: with debug logging on; only with the
// LX_DEBUG_DISCO setting on as well; never.
enum class discoLog { Always, Verbose, Never };

using Clock = std::chrono::steady_clock;
using Mono = Clock::time_point;

inline constexpr std::chrono::seconds kHeartbeatInterval{3};
inline constexpr std::chrono::milliseconds kTrustUDPAddrDuration{6500};
inline constexpr std::chrono::seconds kSessionActiveTimeout{45};
inline constexpr std::chrono::seconds kPingTimeout{5};
inline constexpr std::chrono::seconds kDiscoPingInterval{5};
inline constexpr std::chrono::seconds kFullPingInterval{60};
inline constexpr std::chrono::milliseconds kGoodEnoughLatency{5};
inline constexpr std::chrono::seconds kReceiveActivityGap{10};
inline constexpr size_t kMaxCandidates = 100;
inline constexpr size_t kPongHistoryCount = 64;
inline constexpr int kDefaultWireMTU = 1360;
inline constexpr std::chrono::seconds kWireguardOnlyTrust{1};
inline constexpr std::chrono::seconds kWireguardOnlyRecvTrust{5};

// A path and what is known of it.
struct addrQuality {
  epAddr addr;
  key::DiscoPublic relayServerDisco;  // for a peer-relay path
  std::chrono::nanoseconds latency{};
  int wireMTU = 0;
  bool IsValid() const { return addr.IsValid(); }
};

// The peer's discovery keys: the one from the network map and the one
// advertised in-band, and which of the two is active.
struct endpointDisco {
  key::DiscoPublic controlKey;
  key::DiscoPublic lxmpKey;
  bool lxmpActive = false;
  const key::DiscoPublic& active() const { return lxmpActive ? lxmpKey : controlKey; }
};

struct pongReply {
  std::chrono::nanoseconds latency{};
  Mono pongAt{};
  netip::AddrPort from;     // where the pong came from
  netip::AddrPort pongSrc;  // what the peer saw as our address
};

// One candidate address of the peer.
struct endpointState {
  Mono lastPing{};
  Mono lastGotPing{};  // zero for addresses from the network map
  disco::TxIDBytes lastGotPingTxID{};
  Mono callMeMaybeTime{};
  int index = -1;  // position in the network map's list, -1 when not listed
  std::deque<pongReply> recentPongs;  // newest last, at most kPongHistoryCount
  std::optional<std::chrono::nanoseconds> latestPongLatency;
  void addPongReply(const pongReply& r);
};

enum class discoPingPurpose { Discovery = 0, Heartbeat = 1, CLI = 2, HeartbeatForUDPLifetime = 3 };

// A ping waiting for its pong.
struct sentPing {
  epAddr to;
  Mono at{};
  std::shared_ptr<boost::asio::steady_timer> timer;  // the time-out
  discoPingPurpose purpose = discoPingPurpose::Discovery;
  size_t size = 0;  // total packet size of a sized ping; 0 unsized
};

// Whether an address may be pinged as a peer's candidate: a real unicast
// address and port, not the relay pseudo-address.
bool IsUsableCandidate(const netip::AddrPort& ap);

// Whether path `a` is better than `b`: lower latency by more than about 1 %,
// or a closer kind of address (loopback, link-local, private; IPv6).
bool betterAddr(const addrQuality& a, const addrQuality& b);

// One entry of an endpoint's change history.
struct EndpointChange {
  util::Time When;
  std::string What;
  std::string From;
  std::string To;
};

class endpoint : public wireguard::Endpoint, public std::enable_shared_from_this<endpoint> {
 public:
  // The endpoint of `node`, not yet updated from it (updateFromNode does that).
  endpoint(Conn* c, const lantcfg::Node& node, size_t historySize);

  // wireguard::Endpoint
  std::string DstToString() const override { return publicKeyHex; }
  std::vector<uint8_t> DstToBytes() const override;
  netip::Addr DstIP() const { return nodeAddr; }

  // Sends each buffer from `offset` on over the chosen paths.
  util::Error send(std::span<const std::span<uint8_t>> buffers, size_t offset);

  struct sendAddrs {
    epAddr udp;
    epAddr zeze;
  };
  // Where a packet sent now goes.
  sendAddrs addrForSend(Mono now);

  // Applies the peer's node record.
  void updateFromNode(const lantcfg::Node& node, bool heartbeatDisabled, bool probeUDPLifetimeOn);
  // Replaces the candidate list from the network map.
  void setEndpoints(std::span<const netip::AddrPort> eps);
  void setZEZEHome(int region);
  // Notes a packet from `src`; true (and lastRecvWG = now) when it is the
  // first after kReceiveActivityGap of silence.
  bool noteRecvActivity(const epAddr& src, Mono now);
  void noteBadEndpoint(const epAddr& addr);
  void noteConnectivityChange();
  void stopAndReset();
  void populatePathStatus(PeerPathStatus& ps, Mono now, util::Time wallNow) const;
  void setHeartbeatDisabled(bool v) { heartbeatDisabled = v; }
  // Discovery. A ping from the peer at `ap`: records it as a candidate;
  // true when it repeats the previous ping's transaction id (no answer).
  bool addCandidateEndpoint(const netip::AddrPort& ap, const disco::TxIDBytes& tx);
  // A pong under the peer's discovery key: whether it answered one of ours.
  bool handlePongConn(const disco::Pong& m, const epAddr& src);
  // The peer's own endpoint list, sent through the relay.
  void handleCallMeMaybe(const disco::CallMeMaybe& m);
  // Runs every kHeartbeatInterval while a session is active.
  void heartbeat();
  void setProbeUDPLifetimeOn(bool v) { probeUDPLifetime = v; }
  // Replaces the key from the network map; true when the active key changed.
  // (The endpoint forgets its path then.)
  bool updateDiscoKey(const key::DiscoPublic& k);
  // The active discovery key; zero when the peer has none.
  key::DiscoPublic activeDiscoKey() const { return disco ? disco->active() : key::DiscoPublic(); }
  const std::deque<EndpointChange>& history() const { return debugUpdates; }

  // Fixed for the endpoint's life.
  Conn* c;
  const lantcfg::NodeID nodeID;
  const key::NodePublic publicKey;
  const std::string publicKeyHex;
  const netip::AddrPort fakeWGAddr;
  netip::Addr nodeAddr;

  Mono lastRecvWG{};      // last packet passed to WireGuard
  Mono lastRecvUDPAny{};  // last UDP packet from any of its addresses
  uint64_t numStopAndReset = 0;

  std::optional<endpointDisco> disco;  // none: the peer has no discovery key
  Mono lastSendExt{};
  Mono lastSendAny{};
  epAddr zezeAddr;  // the peer's home region, or unset
  addrQuality bestAddr;
  Mono bestAddrAt{};
  Mono trustBestAddrUntil{};
  std::map<netip::AddrPort, endpointState> endpointStateMap;
  std::set<netip::AddrPort> isCallMeMaybeEP;
  std::map<disco::TxIDBytes, sentPing> sentPings;
  Mono lastFullPing{};
  bool heartbeatDisabled = false;
  bool probeUDPLifetime = false;
  bool expired = false;
  bool isWireguardOnly = false;
  bool relayCapable = false;

 private:
  epAddr addrForWireGuardSend(Mono now);
  bool trusted(Mono now) const { return bestAddr.IsValid() && now <= trustBestAddrUntil; }
  bool shouldDelete(const endpointState& st, const netip::AddrPort& ap, Mono now) const;
  bool wantFullPing(Mono now) const;
  void sendDiscoPings(Mono now, bool sendCallMeMaybe);
  void startDiscoPing(const epAddr& to, Mono now, discoPingPurpose purpose, size_t size = 0);
  void discoPingTimeout(const disco::TxIDBytes& tx);
  void forgetDiscoPing(const disco::TxIDBytes& tx);
  void startHeartbeat();
  void pruneCandidates(Mono now, std::string_view why);
  void setBestAddr(const addrQuality& q);
  void clearBestAddr();
  void invalidatePath();
  void deleteEndpoint(const netip::AddrPort& ap, std::string_view why);
  void recordChange(std::string what, std::string from, std::string to);

  std::unique_ptr<boost::asio::steady_timer> heartBeatTimer;
  bool heartBeatTimerArmed = false;
  std::deque<EndpointChange> debugUpdates;
  size_t historySize_;
};

// The WireGuard endpoint of a packet whose sender is not known yet.
class lazyEndpoint : public wireguard::Endpoint {
 public:
  lazyEndpoint(std::weak_ptr<Conn> c, std::shared_ptr<endpoint> maybeEP, epAddr src)
      : c_(std::move(c)), maybeEP_(std::move(maybeEP)), src_(src) {}
  std::string DstToString() const override { return src_.String(); }
  std::vector<uint8_t> DstToBytes() const override;
  netip::Addr DstIP() const { return src_.ap.addr(); }
  void InitiationMessagePublicKey(const wireguard::Key& peer) override;
  void FromPeer(const wireguard::Key& peer) override;
  const epAddr& src() const { return src_; }

 private:
  bool isMaybe(const key::NodePublic& pk) const { return maybeEP_ && maybeEP_->publicKey == pk; }
  std::weak_ptr<Conn> c_;
  std::shared_ptr<endpoint> maybeEP_;
  epAddr src_;
};

// The size of each endpoint's change history for a map of `peers` peers.
size_t DebugHistorySize(size_t peers);

}  // namespace magicsock
