// Direct performs the single exchanges with the control server: the key
// fetch, registration (with a pre-authorisation key or an interactive login
// URL), key rotation, logout, and map requests, either the long poll that
// streams map responses into a map session or a one-shot update. It keeps
// the node's identity current; the driver decides when each exchange runs.
// Everything runs on the node's loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/controlclient/httpclient.h"
#include "control/controlclient/map_session.h"
#include "control/lx2021/lx2021.h"
#include "health/tracker.h"
#include "lantcfg/map.h"
#include "lantcfg/register.h"
#include "types/key/disco.h"
#include "types/key/machine.h"
#include "types/persist/persist.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/http2/http2.h"
#include "util/logger.h"

namespace controlknobs {
class Knobs;
}

namespace eventbus {
class Bus;
class Client;
template <class T>
class Publisher;
}  // namespace eventbus

namespace controlclient {

namespace asio = boost::asio;

enum LoginFlags : unsigned {
  LoginDefault = 0,
  LoginInteractive = 2,  // force a fresh login and a new node key
  LoginEphemeral = 4,    // register as an ephemeral node
};

// A control-to-node request, parsed from its HTTP/1.1 wire form, and the answer.
struct C2NRequest {
  std::string method;
  std::string target;
  http2::Headers headers;
  std::string body;
};
struct C2NResponse {
  int status = 200;
  http2::Headers headers;
  std::string body;
};
using C2NHandlerFunc = std::function<asio::awaitable<C2NResponse>(const util::Context& ctx, C2NRequest request)>;

// Events published on the bus, tagged with the client's identifier.
struct ClientVersionEvent {
  lantcfg::ClientVersion version;
};
struct AutoUpdateEvent {
  int64_t client_id = 0;
  bool value = false;
};
struct ControlTimeEvent {
  int64_t client_id = 0;
  util::Time time;
};

// What Direct needs of the map session of one long poll: it hands over
// every decoded message that is not a keep-alive, in order.
class MapSessionHandler {
 public:
  virtual ~MapSessionHandler() = default;
  // Folds one message into the session; an error ends the poll.
  virtual asio::awaitable<util::Error> HandleNonKeepAliveMapResponse(const util::Context& ctx,
                                                                     lantcfg::MapResponse response) = 0;
};

// What a new map session gets from Direct when a long poll is answered.
struct MapSessionParams {
  key::NodePrivate NodeKey;
  key::MachinePublic MachineKey;
  util::Logf Logf;
  // Carries out a Debug instruction; its error ends the poll.
  std::function<asio::awaitable<util::Error>(const util::Context& ctx, lantcfg::Debug debug)> OnDebug;
  // Called after each full network map built from a message with Node: the
  // own node (null when the map has none) and its user's profile (null when unknown).
  std::function<void(const lantcfg::Node* self, const lantcfg::UserProfile* user)> OnSelfNodeChanged;
};
using NewMapSession = std::function<std::unique_ptr<MapSessionHandler>(MapSessionParams params)>;

class Observer;  // auto.h

struct Options {
  asio::any_io_executor Executor;  // the node's loop (required)
  persist::Persist Persist;
  std::function<util::Result<key::MachinePrivate>()> GetMachinePrivateKey;  // required
  std::string ServerURL;  // required; a trailing "/" is removed
  std::string AuthKey;
  std::function<util::Time()> Now;  // util::Time::Now when empty
  util::Logf Logf;
  std::optional<lantcfg::Hostinfo> Hostinfo;
  key::DiscoPublic DiscoPublicKey;
  std::vector<std::string> DebugFlags;
  health::Tracker HealthTracker;
  std::string ExtraRootCAs;
  std::function<void(const std::string& url)> PopBrowserURL;
  controlhttp::DialFunc Dialer;  // required
  C2NHandlerFunc C2NHandler;
  std::shared_ptr<eventbus::Bus> Bus;
  std::function<std::optional<lantcfg::ControlDialPlan>()> LoadDialPlan;
  std::function<void(const lantcfg::ControlDialPlan&)> StoreDialPlan;
  // For the driver (Auto): where statuses go, the server's switches, and its start.
  ::controlclient::Observer* Observer = nullptr;
  controlknobs::Knobs* ControlKnobs = nullptr;
  PacketFilterCompiler CompilePacketFilter;  // for each map session; see MapSession
  bool StartPaused = false;
  bool SkipStartForTests = false;
  std::function<void()> Shutdown;  // run during shutdown
  // TLS without certificate checks, for tests.
  bool InsecureTLSForTests = false;
};

class Direct : public std::enable_shared_from_this<Direct> {
 public:
  static util::Result<std::shared_ptr<Direct>> New(Options opts);
  ~Direct();

  // Registers the node; returns a login URL for the user, or empty once registered.
  asio::awaitable<util::Result<std::string>> TryLogin(const util::Context& ctx, LoginFlags flags);
  // Registers again naming the login URL the user was sent to.
  asio::awaitable<util::Result<std::string>> WaitLoginURL(const util::Context& ctx, std::string url);
  // Expires the node key at the server; the identity is cleared whatever the result.
  asio::awaitable<util::Error> TryLogout(const util::Context& ctx);
  // Asks the server to expire the node key at `expiry`.
  asio::awaitable<util::Error> SetExpirySooner(const util::Context& ctx, util::Time expiry);

  // The long poll; returns only on error or when `ctx` ends.
  asio::awaitable<util::Error> PollNetMap(const util::Context& ctx, NewMapSession new_session);
  // One map request that reads exactly one message into a new session.
  asio::awaitable<util::Error> FetchNetMap(const util::Context& ctx, NewMapSession new_session);
  // A one-shot map request without peers that tells the server what changed.
  asio::awaitable<util::Error> SendUpdate(const util::Context& ctx);

  // Setters report whether anything changed.
  bool SetHostinfo(const lantcfg::Hostinfo& hostinfo);
  bool SetNetInfo(const lantcfg::NetInfo& netinfo);
  bool SetLKAHead(const std::string& head);
  bool SetEndpoints(const std::vector<lantcfg::Endpoint>& endpoints);
  bool SetIPForwardingBroken(bool broken);
  void SetDiscoPublicKey(const key::DiscoPublic& key);

  persist::Persist GetPersist() const { return persist_; }
  int64_t ClientID() const { return client_id_; }
  // The own node key's expiry from the last map (zero when unknown).
  util::Time Expiry() const { return expiry_; }

  // Any other request over the control channel.
  asio::awaitable<util::Result<std::unique_ptr<http2::Response>>> DoNoiseRequest(const util::Context& ctx,
                                                                                 http2::Request request);
  // Carries out the server's debug instructions.
  asio::awaitable<util::Error> HandleDebugMessage(const util::Context& ctx, lantcfg::Debug debug);
  // Applies the own node of a full map to the identity.
  void SetSelfNode(const persist::Persist& sent, const lantcfg::Node* self, const lantcfg::UserProfile* user);

  util::Error Close();

  // Only for tests: where the debug instruction "Exit" goes instead of ending the process.
  std::function<void(int status)> exit_for_tests;

 private:
  explicit Direct(Options opts);

  struct LoginResult {
    bool must_regen = false;
    std::string new_url;
    std::string nks;  // the node-key signature returned with must_regen
    util::Error err;
  };
  asio::awaitable<util::Result<std::string>> DoLoginOrRegen(const util::Context& ctx, LoginFlags flags,
                                                            bool logging_out, util::Time expiry, std::string url);
  asio::awaitable<LoginResult> DoLogin(const util::Context& ctx, LoginFlags flags, bool regen, bool logging_out,
                                       util::Time expiry, std::string url);
  asio::awaitable<util::Error> FetchServerKeys(const util::Context& ctx);
  util::Result<std::shared_ptr<lx2021::Client>> NoiseClient();
  util::Result<key::MachinePrivate> MachineKey() const;
  std::string ServerPath(std::string_view suffix) const;
  asio::awaitable<util::Error> SendMapRequest(const util::Context& ctx, bool streaming, NewMapSession new_session);
  asio::awaitable<util::Error> HandleMessage(const util::Context& ctx, bool streaming, lantcfg::MapResponse resp,
                                             MapSessionHandler* session, bool& got_node);
  asio::awaitable<void> AnswerPing(lantcfg::PingRequest ping);
  asio::awaitable<void> AnswerHeadPing(std::string url, bool noise, bool log);
  asio::awaitable<void> AnswerC2NPing(lantcfg::PingRequest ping);
  util::Time Now() const { return opts_.Now ? opts_.Now() : util::Time::Now(); }

  Options opts_;
  util::Logf logf_;
  util::Context ctx_;  // ends on Close
  HttpClient httpc_;
  std::string server_url_;
  std::string server_path_prefix_;
  key::MachinePublic server_legacy_key_, server_noise_key_;
  std::shared_ptr<lx2021::Client> noise_client_;
  persist::Persist persist_;
  std::string auth_key_;
  key::NodePrivate trying_new_key_;
  util::Time expiry_;
  lantcfg::Hostinfo hostinfo_;
  std::optional<lantcfg::NetInfo> netinfo_;
  std::vector<lantcfg::Endpoint> endpoints_;
  key::DiscoPublic disco_pub_key_;
  std::string lka_head_;
  bool ip_forward_broken_ = false;
  std::string last_ping_url_;
  std::string last_pop_browser_url_;
  int64_t client_id_ = 0;
  bool closed_ = false;
  std::shared_ptr<eventbus::Client> bus_client_;
  std::shared_ptr<eventbus::Publisher<ClientVersionEvent>> pub_client_version_;
  std::shared_ptr<eventbus::Publisher<AutoUpdateEvent>> pub_auto_update_;
  std::shared_ptr<eventbus::Publisher<ControlTimeEvent>> pub_control_time_;
};

// Reads a server key answer: JSON with both keys, or 64 bare hex digits of
// the legacy key from older servers.
util::Result<lantcfg::OverTLSPublicKeyResponse> ParseServerKeys(std::string_view body);

// The HTTP/1.1 wire forms carried by "c2n" pings.
util::Result<C2NRequest> ParseC2NRequest(std::string_view wire);
std::string C2NResponseWire(const C2NResponse& response);

}  // namespace controlclient
