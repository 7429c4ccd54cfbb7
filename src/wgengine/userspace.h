// The userspace engine: the node's data plane. It owns the TUN wrapper
// (with a do-nothing TUN device: everything ends in the userspace stack),
// the WireGuard device and the magic socket that carries WireGuard's
// datagrams to peers, composes them with the node's stack into one packet
// path (see userspace.cpp), and applies each configuration the backend
// derives from the network map.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <span>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "health/tracker.h"
#include "net/lxtun/wrapper.h"
#include "net/dns/config.h"
#include "net/dns/manager.h"
#include "net/netmon/monitor.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/dnsflush.h"
#include "wgengine/engine.h"
#include "wgengine/pendopen.h"
#include "wgengine/wglog.h"
#include "wgengine/router/router.h"
#include "wgengine/wgcfg/wgcfg.h"
#include "wireguard/bind.h"
#include "zeze/zezehttp/client.h"

namespace eventbus {
class Bus;
}
namespace netmon {
class Monitor;
struct ChangeDelta;
}
namespace lxd {
struct System;
}
namespace lxdial {
class Dialer;
}
namespace magicsock {
class Conn;
}
namespace wireguard {
class Device;
}
namespace filter {
class Filter;
}
namespace netstack {
class Impl;
}
namespace routemanager {
class OutboundTableHolder;
}

namespace wgengine {

struct Config {
  boost::asio::any_io_executor Executor;  // the node's loop
  util::Logf Logf;
  uint16_t ListenPort = 0;  // the magic socket's UDP port; 0: any
  netmon::Monitor* NetMon = nullptr;      // required
  health::Tracker HealthTracker;
  std::shared_ptr<eventbus::Bus> EventBus;  // required
  // Whether the control server asks for a random UDP port instead of
  // ListenPort; read at each reconfiguration, since the server may change it.
  std::function<bool()> RandomizeClientPort;
  // Whether the control server switched UPnP port mapping off.
  std::function<bool()> DisableUPnP;
  // Where the engine registers its parts (TUN wrapper, magic socket, router).
  lxd::System* System = nullptr;
  // Told when the home relay connection fails (with the error) or is up (nil).
  std::function<void(int region, const util::Error&)> HomeZEZEState;
  // Opens the TCP connections to relays; empty: the host's TCP.
  zezehttp::DialFunc ZEZEDial;
  // Opens the sockets to upstream DNS resolvers, inside the mesh for mesh
  // addresses; empty: the host's network only.
  resolver::DialFunc DNSDial;
  // Whether the control server asks to leave truncated DNS answers alone.
  std::function<bool()> DNSSkipTCPRetry;
};

struct PingResult {
  std::string IP;        // the address pinged
  std::string NodeIP;    // the answering node's address
  std::string NodeName;  // its name in the map
  std::string Err;
  double LatencySeconds = 0;
  bool IsLocalIP = false;
  uint16_t LXMPPeerAPIPort = 0;
};

class UserspaceEngine final : public Engine {
 public:
  // Errors carry "wgengine: " or the step that failed ("wgdev.Up: %w").
  static util::Result<std::unique_ptr<UserspaceEngine>> New(Config config);
  ~UserspaceEngine() override;
  UserspaceEngine(const UserspaceEngine&) = delete;
  UserspaceEngine& operator=(const UserspaceEngine&) = delete;

  void Close() override;
  util::Error Reconfig(const wgcfg::Config& config, const router::Config& router_config,
                       const dns::Config& dns_config) override;
  void RequestStatus() override;
  void SetStatusCallback(StatusCallback callback) override { status_callback_ = std::move(callback); }
  void SetSelfNode(std::shared_ptr<const lantcfg::Node> self) override { self_node_ = std::move(self); }
  StatusReport ReportStatus(bool with_peers) override;
  std::shared_ptr<dns::Manager> DNSManager() override { return dns_; }

  // Peer management of the device, from the backend's peer routes.
  void SetPeerConfigFunc(wgcfg::PeerConfigFunc fn) override;
  void SetPeerByIPPacketFunc(wgcfg::PeerByIPFunc fn) override;
  void SyncDevicePeer(const key::NodePublic& peer) override;
  void MarkDevicePeerForHandshake(const key::NodePublic& peer) override;
  void SetPeerForIPFunc(std::function<netmap::NodeView(util::netip::Addr)> fn) override {
    peer_for_ip_ = std::move(fn);
  }
  void SetWGPeerLookup(WGLogFilter::PeerLookup fn) override { wglog_->SetPeerLookup(std::move(fn)); }
  // Joins the node's stack to the packet path: what it sends goes to the
  // mesh (or to the host side), and the packets for the node that pass the
  // filter go into it. Starts the flow of outbound packets.
  void AttachStack(std::shared_ptr<netstack::Impl> stack);
  // This node's peer-API port for one of its addresses (0: none), which the
  // filter always lets through and pongs tell.
  void SetPeerAPIPortFunc(std::function<uint16_t(util::netip::Addr own)> fn);
  // Told each peer's WireGuard session state.
  void SetPeerSessionStateFunc(std::function<void(int state, const key::NodePublic& peer)> fn);

  void SetFilter(std::shared_ptr<const filter::Filter> f) override;
  void SetJailedFilter(std::shared_ptr<const filter::Filter> f) override;
  std::shared_ptr<const filter::Filter> GetFilter() const override;
  void SetPeerRoutes(util::netip::Addr native4, util::netip::Addr native6,
                     std::shared_ptr<const routemanager::OutboundTable> table) override;

  // Follows a change of the host's network: pauses the magic socket while
  // every link is down, rebinds it after a major change.
  void LinkChange(const netmon::ChangeDelta& delta);
  uint64_t MajorChanges() const { return major_changes_; }
  uint64_t MinorChanges() const { return minor_changes_; }

  // A diagnostic ping of a mesh address: "ICMP" or "LXMP". The callback
  // runs once with the answer or an error; an ICMP ping that stays
  // unanswered for 10 s reports nothing.
  void Ping(util::netip::Addr ip, const std::string& type, std::function<void(const PingResult&)> cb);

  // The status now; "engine closing; no status" once closing.
  util::Result<Status> GetStatus() const;

  lxtun::Wrapper& Tun() { return *tun_; }
  magicsock::Conn& MagicConn() { return *magic_; }
  wireguard::Device& Device() { return *device_; }
  router::Router& Router() { return *router_; }

 private:
  explicit UserspaceEngine(Config config);
  util::Error Init();
  // Keeps the device's timers running: arms the timer for its next deadline.
  void Kick();
  void OnTimer();
  // The packet path, one call per datagram from a peer and one per batch
  // of packets from the stack.
  void FromMesh(std::span<uint8_t> datagram, const wireguard::EndpointPtr& source);
  void ToMesh(std::span<const std::span<const uint8_t>> packets);
  void InstallPolicy();

  Config config_;
  util::Logf logf_;
  std::unique_ptr<WGLogFilter> wglog_;
  std::unique_ptr<OpenConnTracker> pendopen_;
  std::function<netmap::NodeView(util::netip::Addr)> peer_for_ip_;  // outlives the device that logs through it
  std::unique_ptr<lxtun::Wrapper> tun_;
  lxtun::Policy policy_;  // what the engine's parts and the stack decide in the wrapper
  std::shared_ptr<netstack::Impl> stack_;
  std::shared_ptr<const filter::Filter> filter_;  // the one the wrapper applies to non-jailed peers
  std::shared_ptr<magicsock::Conn> magic_;
  std::unique_ptr<wireguard::Device> device_;
  std::unique_ptr<router::Router> router_;
  std::shared_ptr<dns::Manager> dns_;
  std::shared_ptr<lxdial::Dialer> dns_host_dialer_;  // when no DNSDial is given

  // ToMesh's working room, kept between batches: the packets to seal, and
  // the rewritten copies of those a masquerading peer must see changed.
  std::vector<std::span<const uint8_t>> to_seal_;
  std::vector<std::vector<uint8_t>> rewritten_;

  boost::asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> timer_due_;

  wgcfg::PeerConfigFunc peer_config_fn_;
  wgcfg::Config last_cfg_;
  bool have_last_cfg_ = false;
  router::Config last_router_;
  dns::Config last_dns_;
  key::NodePrivate last_private_;
  std::shared_ptr<const lantcfg::Node> self_node_;
  std::vector<lantcfg::Endpoint> endpoints_;
  StatusCallback status_callback_;
  bool status_pending_ = false;
  uint64_t major_changes_ = 0, minor_changes_ = 0;
  std::shared_ptr<CoalescedRunner> dns_flush_;  // none where the host's DNS cache is left alone
  std::shared_ptr<eventbus::Client> event_client_;
  std::shared_ptr<eventbus::SubscriberFunc<netmon::ChangeDelta>> link_changes_;
  struct PendingPing {
    std::function<void(const PingResult&)> cb;
    PingResult res;
    std::chrono::steady_clock::time_point sent;
    std::unique_ptr<boost::asio::steady_timer> timeout;
  };
  void InstallPingAnswers();
  void AnswerPing(std::map<uint64_t, PendingPing>& table, uint64_t key, uint16_t peerapi_port);
  std::map<uint64_t, PendingPing> icmp_pings_, lxmp_pings_;  // "wgengine_major_changes", "wgengine_minor_changes"
  bool closing_ = false;
};

}  // namespace wgengine
