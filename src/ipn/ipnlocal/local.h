// The node's backend: it owns the login profiles and preferences, the
// control client, the current network map and, through the system record,
// the packet engine; after every event that could matter it decides which
// state the node is in, and it tells its watchers everything a user
// interface would want to know.
//
// Everything runs on the node's loop. The fields below are the state that a
// threaded design would guard with the backend's one lock: no method calls
// out to another component in the middle of changing them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "control/controlclient/auto.h"
#include "control/controlhttp/controlhttp.h"
#include "ipn/ipnlocal/c2n.h"
#include "ipn/ipnlocal/expiry.h"
#include "ipn/ipnlocal/notify_bus.h"
#include "ipn/ipnlocal/peerapi.h"
#include "ipn/ipnlocal/peer_index.h"
#include "ipn/ipnlocal/peer_routes.h"
#include "ipn/ipnlocal/reconfig.h"
#include "ipn/ipnlocal/profiles.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/localapi/localapi.h"
#include "ipn/notify.h"
#include "ipn/prefs.h"
#include "ipn/state.h"
#include "lantcfg/hostinfo.h"
#include "lxd/system.h"
#include "types/key/machine.h"
#include "types/netmap/netmap.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"
#include "util/time.h"
#include "util/version.h"
#include "wgengine/engine.h"

namespace controlknobs {
class Knobs;
}
namespace eventbus {
class Client;
}

namespace ipnlocal {

namespace asio = boost::asio;

// Login flags given to NewLocalBackend and passed on to the control client.
enum LoginFlag : unsigned {
  kLoginInteractive = 2,
  kLoginEphemeral = 4,
  // The start-up profile key is the same on every platform.
  kLoginStartupKeyNeutral = 8,
};

// The control server used when neither the configuration nor the
// environment names one.
inline constexpr const char* kDefaultControlURL = "https://control.brimfolio.net";

// The actor of requests that the embedded node makes itself.
inline const ActorID kSelfActor = "self";

struct Options {
  asio::any_io_executor Executor;
  util::Logf Logf;
  std::string LogID;  // the backend's public log ID
  lxd::System* System = nullptr;
  unsigned LoginFlags = 0;
  // How the control client reaches the control server. Required.
  controlhttp::DialFunc ControlDial;
  // The directory for per-profile data (the network-map cache).
  std::string VarRoot;
  // The clock; util::Time::Now when empty.
  std::function<util::Time()> Now;
  // The control client's TLS without certificate checks, for tests.
  bool InsecureTLSForTests = false;
  // The platform name the own node reports in its host information and status.
  std::string OS = std::string(util::HostOS());
  // Uploads the node's log now; none without a log uploader.
  std::function<void()> LogFlusher;
  // The host address the peer API listens on; empty: every address of the
  // host (tests keep it on loopback).
  std::string PeerAPIHostForTests;
};

struct StartOptions {
  std::string FrontendLogID;
  std::optional<ipn::Prefs> UpdatePrefs;  // replaces the current preferences
  std::string AuthKey;
};

class LocalBackend final : public controlclient::Observer, public localapi::Backend, public C2NNode {
 public:
  // Fails with "dialer to NewLocalBackend must be set" without a way to
  // reach the control server, or with the profile manager's error.
  static util::Result<std::unique_ptr<LocalBackend>> New(Options opts);
  ~LocalBackend() override;
  LocalBackend(const LocalBackend&) = delete;
  LocalBackend& operator=(const LocalBackend&) = delete;

  // (Re)starts the control client with `opts`.
  util::Error Start(StartOptions opts);
  // Shows a recent login URL again, or tells the control client to log in
  // (with an auth key configured, that login needs no user).
  util::Error StartLoginInteractiveAs(const ActorID& actor);

  ipn::State State() const { return state_; }
  ipn::Prefs Prefs() const { return pm_->CurrentPrefs(); }
  std::shared_ptr<const netmap::NetworkMap> NetMap() const { return nm_; }
  // The map without its peers.
  std::shared_ptr<const netmap::NetworkMap> NetMapNoPeers() const;
  const ipn::EngineStatus& EngineCounters() const { return engine_status_; }
  controlclient::Client* ControlClient() const { return cc_.get(); }

  // The nodes of the current map by address and by name; never null. A new
  // map brings a new index, so a caller may keep one while it works.
  std::shared_ptr<const PeerIndex> Peers() const { return peers_; }
  // The node (peer or own) that owns `addr`; see PeerIndex::ForIP.
  netmap::NodeView PeerForIP(util::netip::Addr addr) const;
  // Given each new map (the userspace stack adopts the node's addresses).
  void SetNetmapObserver(std::function<void(const netmap::NetworkMap&)> fn) { netmap_observer_ = std::move(fn); }
  // Given each status of the current control client: its error, or nil
  // when it got through (the node reports why it cannot reach its server).
  void SetControlStatusObserver(std::function<void(const util::Error&)> fn) {
    control_status_observer_ = std::move(fn);
  }

  // The node's own TCP services inside the mesh: a handler for a new
  // connection from `src` to `dst` (the peer API, the service address's
  // page), or an empty function when none of them is meant.
  std::function<void(std::unique_ptr<util::Conn> conn)> TCPHandlerForDst(util::netip::AddrPort src,
                                                                         util::netip::AddrPort dst);
  // The peer-API port of one of the node's own addresses; 0 for none. Safe
  // to call from any thread.
  uint16_t PeerAPIPort(util::netip::Addr own) const;
  // The resolver the peer API hands DNS-over-HTTP queries to.
  void SetDNSQuery(DNSQueryFunc fn);

  // Streams notifications for `mask` to `fn` until it returns false or `ctx` ends.
  asio::awaitable<void> WatchNotificationsAs(util::Context ctx, ActorID actor, ipn::NotifyWatchOpt mask,
                                             NotifyBus::Consumer fn);

  // Adds the backend's part of the status after the engine's.
  void UpdateStatus(ipnstate::StatusBuilder& sb);

  // The control client's observer.
  void SetControlClientStatus(controlclient::Client* client, const controlclient::Status& status) override;
  // The engine's status callback.
  void OnEngineStatus(const wgengine::Status* status, const util::Error& err);
  // The control server's current time, for peer key expiry.
  void OnControlTime(util::Time control_now);

  // Applies `edit` to the current preferences and saves them when changed.
  util::Error EditPrefs(const std::function<void(ipn::Prefs&)>& edit);

  // localapi::Backend.
  ipnstate::Status Status(bool with_peers) override;
  asio::awaitable<void> WatchNotifications(util::Context ctx, ipn::NotifyWatchOpt mask,
                                           std::function<asio::awaitable<bool>(const ipn::Notify&)> fn) override;
  util::Error SetServeConfig(const std::string& json, const std::string& if_match) override;

  // C2NNode: what the control server's requests read and change.
  util::Logf C2NLogf() const override { return opts_.Logf; }
  ipn::Prefs C2NPrefs() const override { return Prefs(); }
  std::shared_ptr<const netmap::NetworkMap> C2NNetMap() const override { return nm_; }
  key::NodePrivate C2NNodeKey() const override;
  std::optional<health::State> C2NHealth() const override;
  util::Error SetComponentLogging(std::string_view component, util::Time until) override;
  std::function<void()> LogFlusher() const override { return opts_.LogFlusher; }

  // Stops the control client and the engine; the backend is done afterwards.
  asio::awaitable<void> Shutdown();

 private:
  explicit LocalBackend(Options opts);

  util::Time Now() const { return opts_.Now ? opts_.Now() : util::Time::Now(); }
  void Logf(const char* fmt, const auto&... args) const {
    opts_.Logf(fmt, args...);
  }
  void Send(ipn::Notify n) { bus_.SendTo(Recipient::All(), n); }
  void SendPrefs();

  lantcfg::Hostinfo NewHostinfo(const std::string& frontend_log_id) const;
  util::Error InitMachineKey();
  std::string ControlURL() const;
  void ShutdownClient(std::shared_ptr<controlclient::Auto> cc);

  void StateMachine();
  ipn::State NextState() const;
  void EnterState(ipn::State next);
  bool ShouldPause() const;
  void UpdatePause();
  void BlockEngineUpdates(bool block);

  // Component logging switched on for a time (by a control request) that
  // has not run out yet is switched on again at start.
  void RestoreComponentLogging();

  void ApplyControlStatus(controlclient::Client* client, const controlclient::Status& status);
  void ArmExpiryTimer(const netmap::NetworkMap& nm, controlclient::Client* client, const controlclient::Status& st);
  void SetNetMap(std::shared_ptr<const netmap::NetworkMap> nm);
  void PopBrowserAuth(const std::string& url);
  bool ValidPopURL(const std::string& url) const;
  void UpdateNetmapCache(const netmap::NetworkMap& nm);
  void LoadCachedNetmap(const key::NodePrivate& node_key);

  // The data plane follows the map; without an engine there is nothing to do.
  void AuthReconfig();
  void ReconfigDown();
  void UpdateFilter();
  void InstallMapInDataPlane();

  ipn::Notify InitialNotify(ipn::NotifyWatchOpt mask);

  // The peer-API listeners follow the self node's addresses while the node
  // runs (peerapi_listener.cpp).
  class PeerAPIListener;
  void initPeerAPIListener();
  void closePeerAPIListenersLocked();
  std::shared_ptr<const PeerAPIServer> NewPeerAPIServer();
  std::string PeerAPIDebugView(std::string_view path) const;
  // Sends the host information with the listeners' services.
  void UpdatePeerAPIServices();

  Options opts_;
  lxd::System& sys_;
  wgengine::Engine* engine_ = nullptr;  // absent until the node has one
  std::unique_ptr<ProfileManager> pm_;
  NotifyBus bus_;
  ExpiryManager expiry_;

  ipn::State state_ = ipn::State::NoState;
  bool blocked_ = false;
  bool key_expired_ = false;
  std::string auth_url_;
  util::Time auth_url_time_;
  std::optional<ActorID> auth_actor_;
  ipn::EngineStatus engine_status_;
  util::Time last_engine_status_;
  std::shared_ptr<controlclient::Auto> cc_;
  bool shutting_down_ = false;
  unsigned login_flags_;
  std::string auth_key_;
  lantcfg::Hostinfo hostinfo_;
  std::vector<lantcfg::Endpoint> endpoints_;
  key::MachinePrivate machine_key_;
  std::shared_ptr<const netmap::NetworkMap> nm_;
  std::string active_login_;
  uint64_t status_deliveries_ = 0;
  std::unique_ptr<asio::steady_timer> expiry_timer_;
  // Ends the magic socket's verbose logging when its time runs out.
  std::unique_ptr<asio::steady_timer> magicsock_logging_timer_;

  PeerRoutes peer_routes_;
  std::optional<FilterInputs> last_filter_inputs_;
  std::shared_ptr<const filter::Filter> filter_, jailed_filter_;

  // The nodes of the current map by address and by name.
  std::shared_ptr<const PeerIndex> peers_ = std::make_shared<const PeerIndex>();

  std::function<void(const netmap::NetworkMap&)> netmap_observer_;
  std::function<void(const util::Error&)> control_status_observer_;
  // What the node tells the control server about its network.
  lantcfg::NetInfo net_info_;
  std::shared_ptr<eventbus::Client> bus_client_;
  std::shared_ptr<void> home_sub_;
  // Expires with the backend: callbacks posted to the loop check it.
  std::shared_ptr<void> alive_ = std::make_shared<int>(0);
  // The life of the node's own services; ends at shutdown.
  util::Context services_ctx_;
  DNSQueryFunc dns_query_;
  std::vector<std::shared_ptr<PeerAPIListener>> peerAPIListeners_;
  // Own mesh address -> peer-API port; replaced whole, read without the loop.
  std::atomic<std::shared_ptr<const std::map<util::netip::Addr, uint16_t>>> peerAPIPorts_;

  // The forwarding configuration as stored, and its entity tag.
  std::string serve_config_;
  std::string serve_etag_;
};

}  // namespace ipnlocal
