// The magic socket: the one "UDP socket" WireGuard sends and receives
// through. To WireGuard every peer is one endpoint; behind it the socket
// sends each packet over UDP, through the peer's relay region, or both, and
// on the way in it separates WireGuard, discovery and STUN packets that share
// the UDP port. It keeps the peer table built from the network map and one
// relay connection per region in use.
//
// Everything runs on the node's loop. WireGuard's device is driven push-style:
// the socket is its Bind, and received datagrams are handed to the receive
// function installed with SetReceiveFunc (normally the device's Receive).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "disco/disco.h"
#include "net/netcheck/netcheck.h"
#include "net/portmapper/portmapper.h"
#include "health/tracker.h"
#include "lantcfg/hostinfo.h"
#include "lantcfg/node.h"
#include "lantcfg/zezemap.h"
#include "types/key/disco.h"
#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "types/netmap/node_mutation.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/magicsock/batchio.h"
#include "util/logger.h"
#include "wgengine/magicsock/counters.h"
#include "wgengine/magicsock/endpoint.h"
#include "wgengine/magicsock/endpoint_tracker.h"
#include "wgengine/magicsock/packet.h"
#include "wgengine/magicsock/path_status.h"
#include "wgengine/magicsock/peermap.h"
#include "wgengine/magicsock/zezequeue.h"
#include "zeze/zezehttp/client.h"
#include "wireguard/bind.h"

namespace netmon {
class Monitor;
}
namespace zezehttp {
class Client;
}

namespace magicsock {

namespace asio = boost::asio;

// Published after every successful bind of a UDP socket.
struct PortUpdate {
  uint16_t UDPPort = 0;
  std::string EndpointNetwork;  // "udp4" or "udp6"
};

// Published whenever the home relay region changes.
struct HomeZEZEChanged {
  int Old = 0;
  int New = 0;
};

using NetcheckReport = netcheck::Report;

// Opens a UDP socket for `network` ("udp4", "udp6") on `port` instead of the
// host's sockets.
using PacketListenFunc =
    std::function<util::Result<asio::ip::udp::socket>(asio::any_io_executor, const std::string& network, uint16_t port)>;

// A source of this node's endpoints, asked at every endpoint update.
using EndpointSource = std::function<asio::awaitable<util::Result<std::vector<lantcfg::Endpoint>>>()>;

struct Options {
  std::shared_ptr<eventbus::Bus> EventBus;  // required
  std::optional<util::Logf> Logf;           // required
  netmon::Monitor* NetMon = nullptr;        // required
  uint16_t Port = 0;                        // preferred UDP port; 0 any
  // Told this node's endpoint list whenever it changes.
  std::function<void(const std::vector<lantcfg::Endpoint>&)> EndpointsFunc;
  // Called whenever a relay connection comes up.
  std::function<void()> ZEZEActiveFunc;
  // Told when the connection to the home relay region fails (with the error)
  // and when it is up (nil).
  std::function<void(int region, const util::Error&)> HomeZEZEStateFunc;
  // How long WireGuard has been idle.
  std::function<std::chrono::nanoseconds()> IdleFunc;
  health::Tracker HealthTracker;
  std::string ZEZEExtraRootsPEM;  // extra roots for relay TLS
  std::string ZEZEAppName;
  zezehttp::DialFunc ZEZEDial;  // the relays' TCP; empty: the host's TCP
  // A peer's node record by node key.
  std::function<std::optional<lantcfg::Node>(const key::NodePublic&)> PeerByKeyFunc;
  bool DisablePortMapper = false;
  // Whether UPnP port mapping is switched off now (by the control server).
  std::function<bool()> DisableUPnP;
  key::DiscoPrivate DiscoPrivate;  // zero: a new one
  // May consume a packet received over a relay (true: consumed).
  std::function<bool(std::span<const uint8_t> packet, const key::NodePublic& src)> OnZEZERecv;
  PacketListenFunc TestOnlyPacketListener;
  // The default-route interface and its addresses, for the relay check after
  // a rebind; without it the check is skipped.
  std::function<std::pair<std::string, std::vector<netip::Prefix>>()> DefaultRouteInterface;
};

// Hands a received WireGuard datagram to the device.
using ReceiveFunc = std::function<void(std::span<uint8_t> datagram, const wireguard::EndpointPtr& source)>;
using STUNHandler = std::function<void(std::span<const uint8_t> packet, const netip::AddrPort& src)>;

class Conn : public wireguard::Bind, public std::enable_shared_from_this<Conn> {
 public:
  static util::Result<std::shared_ptr<Conn>> New(asio::any_io_executor executor, Options options);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // --- WireGuard's side.
  // Opens the bind with the function that takes received WireGuard
  // datagrams; fails with "magicsock: connBind already open" when open.
  util::Error OpenBind(ReceiveFunc fn);
  // Closes the bind: nothing more is handed to WireGuard.
  void CloseBind();
  // OpenBind after CloseBind; an empty function only closes.
  void SetReceiveFunc(ReceiveFunc fn);
  util::Error Send(std::span<const std::span<uint8_t>> buffers, const wireguard::EndpointPtr& ep,
                   size_t offset) override;
  util::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override;
  static constexpr int BatchSize() { return 1; }

  // --- Engine and backend.
  util::Error Close();
  void SetPrivateKey(const key::NodePrivate& k);
  void SetPreferredPort(uint16_t port);
  void SetNetworkUp(bool up);
  bool NetworkUp() const { return networkUp_; }
  void SetDebugLoggingEnabled(bool v) {
    debugLogging_ = v;
    netChecker_->Verbose = v;
  }
  void Rebind();
  void ReSTUN(const std::string& reason);

  void SetNetworkMap(const lantcfg::Node& self, std::span<const netmap::NodeView> peers);
  void SetNetworkMapCached(const lantcfg::Node& self, std::span<const netmap::NodeView> peers);
  void UpsertPeer(const lantcfg::Node& node);
  void RemovePeer(lantcfg::NodeID id);
  void UpdateNetmapDelta(std::span<const netmap::NodeMutation> muts);
  void SetSilentDisco(bool v);
  void SetProbeUDPLifetime(bool v);
  void RotateDiscoKey();
  // The own endpoints and home relay; with `with_peers` also every peer's path.
  PathStatus Paths(bool with_peers) const;
  std::string LastRecvActivityOfNodeKey(const key::NodePublic& nk);

  void SetZEZEMap(std::optional<lantcfg::ZEZEMap> m);
  void SetZEZEMapWithoutReSTUN(std::optional<lantcfg::ZEZEMap> m);
  void SetHomeless(bool v);
  // Chooses the home region from a network-check report (forced: even while
  // the control connection is down); returns the home region, 0 for none.
  int MaybeSetNearestZEZE(const NetcheckReport& report, bool forced = false);
  // The home relay region, 0 for none.
  int HomeZEZE() const { return myZeze_; }
  // The number of live relay connections.
  int ZEZEs() const { return static_cast<int>(activeZeze_.size()); }
  // Closes every relay connection and reconnects to the home region.
  void DebugBreakZEZEConns();

  // --- Information.
  key::NodePublic PublicKey() const { return publicKey_; }
  key::DiscoPublic DiscoPublicKey() const { return discoPrivate_.Public(); }
  uint16_t LocalPort() const;  // of the IPv4 socket; 0 when unbound
  uint16_t LocalPortV6() const;
  const PathMetrics& PathMetricsOf() const { return pathMetrics_; }
  // The peer table, read-only (diagnostics and tests).
  const peerMap& Peers() const { return peerMap_; }

  // --- Own endpoints.
  // Replaces the configured endpoints; a change updates the list.
  void SetStaticEndpoints(std::vector<netip::AddrPort> eps);
  // Adds a source of endpoints (port mapping) that every update asks, in
  // the order added, after the network check and before the addresses STUN
  // found, the tracker, the configured and the local addresses.
  void AddEndpointSource(EndpointSource source);
  // The endpoint list last reported.
  const std::vector<lantcfg::Endpoint>& LastEndpoints() const { return lastEndpoints_; }
  // Told every NetInfo that differs in substance from the last one, and at
  // once the last one if there is one. Fails with "nil NetInfoCallback".
  util::Error SetNetInfoCallback(std::function<void(const lantcfg::NetInfo&)> fn);
  // The next NetInfo is delivered even when it equals the last.
  void ResetNetInfoLast() { netInfoLast_.reset(); }
  // The last network-check report, if any.
  const std::optional<netcheck::Report>& LastNetCheckReport() const { return lastNetCheckReport_; }
  // Favours a home region in later network checks (0: none).
  void DebugForcePreferZEZE(int region);

  // --- Seams for the parts of the socket that are built on top.
  // STUN answers for the network check; until set they are dropped.
  STUNHandler receiveSTUN;

  // --- Discovery (sealed messages between peers' discovery keys).
  // A packet that begins with the discovery magic (any Geneve header
  // removed); `zezeSrc` is the relay sender, zero for UDP; `via` names the
  // path in logs.
  void handleDiscoMessage(std::span<const uint8_t> packet, const epAddr& src, bool relayHandshake,
                          const key::NodePublic& zezeSrc, std::string_view via);
  // Seals `m` for the peer with discovery key `dstDisco` and sends it to a
  // UDP address or relay pseudo-address: whether it was sent, or the error.
  util::Result<bool> sendDiscoMessage(const epAddr& dst, const key::NodePublic& dstKey,
                                      const key::DiscoPublic& dstDisco, const disco::Message& m, discoLog level);
  // Asks the peer, through its relay, to ping this node's endpoints;
  // refreshes them first when they are stale.
  void enqueueCallMeMaybe(const epAddr& zezeAddr, const std::shared_ptr<endpoint>& ep);

  // --- Used by the endpoints and the relay tasks.
  // Writes a batch of WireGuard packets (each from `offset` on) to `dst`.
  util::Error writeWireGuardBatchTo(const epAddr& dst, std::span<const std::span<uint8_t>> buffers, size_t offset);
  // Sends one packet to a UDP address or a relay pseudo-address: whether it
  // was sent (or queued), or the error that stopped it.
  util::Result<bool> sendAddr(const epAddr& dst, const key::NodePublic& pubKey,
                                        std::span<const uint8_t> packet, bool isDisco);
  // The region a peer's packets were last received on; 0 when none.
  int fallbackZEZERegionForPeer(const key::NodePublic& peer) const;
  void setNodeKeyForEpAddr(const epAddr& addr, const key::NodePublic& nk);
  // The same, without the log line: for addresses proven by discovery.
  void bindEpAddr(const epAddr& addr, const key::NodePublic& nk) { peerMap_.setNodeKeyForEpAddr(addr, nk); }
  asio::any_io_executor executor() const { return executor_; }
  std::string discoShort() const { return discoPrivate_.Public().ShortString(); }
  Mono initializedAt() const { return initializedAt_; }
  bool usingCachedNetmap() const { return usingCachedNetmap_; }
  void noteRecvActivityFromLazy(const key::NodePublic& nk, const epAddr& src);
  const util::Logf& logf() const { return logf_; }
  bool debugLogging() const { return debugLogging_; }
  bool closing() const { return closing_; }
  std::shared_ptr<zezeWriteQueue> zezeWriteChanForRegion(int region, const key::NodePublic& peer);

 private:
  struct RebindingUDPConn {
    std::string network;  // "udp4" or "udp6"
    std::unique_ptr<asio::ip::udp::socket> sock;  // none: a black hole
    uint64_t generation = 0;                       // counts the sockets bound
    uint16_t port = 0;
    bool loopRunning = false;
    std::unique_ptr<UDPBatchIO> io;
    std::vector<ReceivedDatagram> received;
    // One-entry cache of the last source's endpoint.
    epAddr cacheAddr;
    std::weak_ptr<endpoint> cacheEP;
    uint64_t cacheGen = 0;
  };
  struct activeZeze {
    explicit activeZeze(util::Context c) : ctx(std::move(c)) {}
    std::shared_ptr<zezehttp::Client> c;
    util::Context ctx;
    std::shared_ptr<zezeWriteQueue> writeCh;
    Mono lastWrite{};
    Mono createTime{};
  };
  struct zezeRoute {
    int regionID = 0;
    const zezehttp::Client* dc = nullptr;
  };
  // Counts the running tasks of a region connection.
  struct taskLatch {
    explicit taskLatch(asio::any_io_executor ex) : done(ex, asio::steady_timer::time_point::max()) {}
    int count = 0;
    asio::steady_timer done;
    asio::awaitable<void> Wait();
    void Release();
  };
  enum class PortFate { Keep, Drop };
  // The sealing state of one peer discovery key.
  struct discoInfo {
    key::DiscoPublic discoKey;
    std::string discoShort;
    key::DiscoShared sharedKey;
    epAddr lastPingFrom;
    Mono lastPingTime{};
  };

  Conn(asio::any_io_executor executor, Options options);

  // Sockets.
  util::Error rebind(PortFate fate);
  util::Error bindSocket(RebindingUDPConn& rc, PortFate fate);
  void startReceiveLoop(RebindingUDPConn& rc);
  static asio::awaitable<void> receiveLoop(std::shared_ptr<Conn> self, RebindingUDPConn* rc);
  void receiveIP(RebindingUDPConn& rc, std::span<uint8_t> packet, const asio::ip::udp::endpoint& from);
  void maybeRebindOnError(const boost::system::error_code& ec);
  RebindingUDPConn& connFor(const netip::Addr& a) { return a.Is4() ? pconn4_ : pconn6_; }

  // Peers.
  void setNetworkMapInternal(const lantcfg::Node& self, std::span<const netmap::NodeView> peers, bool cached);
  void upsertPeer(const lantcfg::Node& n, size_t historySize);
  void forgetZezeRoutes(const key::NodePublic& nk);
  bool heartbeatDisabledFlag() const;

  // Relays.
  void setZEZEMap(std::optional<lantcfg::ZEZEMap> m, bool restun);
  bool setNearestZEZE(int region);
  void goZezeConnect(int region);
  void closeZeze(int region, const std::string& why);
  void closeAllZeze(const std::string& why);
  void closeOrReconnectZEZE(int region, const std::string& why);
  void logActiveZeze();
  void setPeerLastZeze(const key::NodePublic& peer, int regionID, int homeID);
  void armZezeCleanup();
  void cleanStaleZeze();
  // The region in the current map, or null; valid until the map changes.
  const lantcfg::ZEZERegion* regionOf(int region) const;
  std::string regionCode(int region) const;
  static asio::awaitable<void> runZezeWriter(std::shared_ptr<Conn> self, int region, std::shared_ptr<activeZeze> ad,
                                             std::shared_ptr<taskLatch> gate, std::shared_ptr<taskLatch> mine);
  static asio::awaitable<void> runZezeReader(std::shared_ptr<Conn> self, int region, std::shared_ptr<activeZeze> ad,
                                             std::shared_ptr<taskLatch> gate, std::shared_ptr<taskLatch> mine);
  void receiveZeze(int region, const key::NodePublic& src, std::span<const uint8_t> packet);
  void postReSTUN(std::string reason);

  // Discovery.
  discoInfo& discoInfoForKnownPeer(const key::DiscoPublic& k);
  void handlePing(const disco::Ping& m, const epAddr& src, discoInfo& di, const key::NodePublic& zezeSrc);
  // How one relay-only message type is checked: its name for the log, the
  // counters of a sender that is no known node or whose key does not match
  // (none when the type has no such counter), and whether it offers a path
  // through a peer relay.
  struct relayedKind {
    std::string_view name;
    Counter* badNode = nullptr;
    Counter* badDisco = nullptr;
    bool peerRelayPath = false;
  };
  // The relay-only messages: the peer that sent one through the relay, or
  // null when the message must be dropped.
  std::shared_ptr<endpoint> relayedSender(const relayedKind& kind, const epAddr& src, const key::NodePublic& zezeSrc,
                                          const key::DiscoPublic& sender);
  void pruneDiscoInfo();

  // Own endpoints.
  static asio::awaitable<void> updateEndpoints(std::shared_ptr<Conn> self, std::string reason);
  asio::awaitable<util::Result<std::vector<lantcfg::Endpoint>>> determineEndpoints();
  util::Result<std::vector<netip::AddrPort>> localEndpoints() const;
  asio::awaitable<util::Result<netcheck::Report>> updateNetInfo();
  void callNetInfoCallback(const lantcfg::NetInfo& ni);
  bool setEndpoints(const std::vector<lantcfg::Endpoint>& eps);
  void schedulePeriodicReSTUN();

  asio::any_io_executor executor_;
  util::Logf logf_;
  util::Logf packetLogf_;  // for lines about single received packets or frames
  Options opts_;
  std::shared_ptr<eventbus::Client> eventClient_;
  std::shared_ptr<eventbus::Publisher<PortUpdate>> portUpdatePub_;
  std::shared_ptr<eventbus::Publisher<HomeZEZEChanged>> homeZEZEChangedPub_;
  util::Context connCtx_;
  PathMetrics pathMetrics_;

  RebindingUDPConn pconn4_, pconn6_;
  ReceiveFunc receiveFunc_;
  std::vector<uint8_t> zezeRecvBuf_;
  std::vector<std::span<const uint8_t>> sendDatagrams_;  // reused by each batch sent

  bool networkUp_ = true;
  bool debugLogging_ = false;
  bool closing_ = false;
  bool closed_ = false;
  bool silentDisco_ = false;
  bool probeUDPLifetimeOn_ = false;
  uint16_t port_ = 0;
  key::DiscoPrivate discoPrivate_;
  key::NodePrivate privateKey_;
  key::NodePublic publicKey_;
  bool everHadKey_ = false;
  std::optional<Mono> lastErrRebind_;
  Mono initializedAt_;
  uint64_t identity_;

  // Peers.
  peerMap peerMap_;
  std::optional<lantcfg::Node> self_;
  std::vector<netmap::NodeView> lastPeers_;
  std::map<lantcfg::NodeID, netmap::NodeView> peersByID_;
  bool haveLastFlags_ = false;
  std::pair<bool, bool> lastFlags_{};  // heartbeatDisabled, probeUDPLifetimeOn
  bool relayClientEnabled_ = false;
  bool usingCachedNetmap_ = false;
  std::unordered_map<key::DiscoPublic, discoInfo> discoInfo_;

  // Port mapping on the home router (none when switched off).
  void startPortMapper();
  std::shared_ptr<portmapper::Client> portMapper_;
  std::shared_ptr<eventbus::SubscriberFunc<portmapper::Mapping>> portMapSub_;

  // Own endpoints.
  std::vector<EndpointSource> endpointSources_;
  std::vector<netip::AddrPort> staticEndpoints_;
  endpointTracker endpointTracker_;
  std::vector<lantcfg::Endpoint> lastEndpoints_;
  Mono lastEndpointsTime_{};
  bool endpointsUpdateActive_ = false;
  std::string wantEndpointsUpdate_;
  std::map<const endpoint*, std::pair<std::weak_ptr<endpoint>, std::function<void()>>> onEndpointRefreshed_;
  asio::steady_timer periodicReSTUNTimer_;
  std::shared_ptr<netcheck::Client> netChecker_;
  std::optional<netcheck::Report> lastNetCheckReport_;
  bool noV4Send_ = false;  // the last check could not send IPv4 STUN
  std::function<void(const lantcfg::NetInfo&)> netInfoFunc_;
  std::optional<lantcfg::NetInfo> netInfoLast_;

  // Relays.
  std::optional<lantcfg::ZEZEMap> zezeMap_;
  int myZeze_ = 0;
  bool homeless_ = false;
  std::map<int, std::shared_ptr<activeZeze>> activeZeze_;
  std::map<int, std::shared_ptr<taskLatch>> prevZeze_;
  std::unordered_map<key::NodePublic, zezeRoute> zezeRoute_;
  std::unordered_map<key::NodePublic, int> peerLastZeze_;
  asio::steady_timer zezeCleanupTimer_;
  bool zezeCleanupTimerArmed_ = false;
};

}  // namespace magicsock
