// The embedded mesh node of this program: configured once, then driven
// through the Node operations. It builds and owns every part of the node
// (state store, event bus, health tracker, backend, in-process local API)
// on the loop it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "health/tracker.h"
#include "lxd/system.h"
#include "ipn/state.h"
#include "lxnet/node.h"
#include "lxnet/reachability.h"
#include "util/dirlock.h"
#include "util/event.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace dnscache {
class Dialer;
}
namespace ipn {
class StateStore;
}
namespace ipnlocal {
class LocalBackend;
}
namespace memnet {
class Listener;
}
namespace local {
class Client;
}
namespace localapi {
class Handler;
}
namespace eventbus {
class Bus;
}
namespace controlknobs {
class Knobs;
}
namespace netmon {
class Monitor;
}
namespace wgengine {
class UserspaceEngine;
}
namespace netstack {
class Impl;
}
namespace lxdial {
class Dialer;
}
namespace loglant {
class Logger;
}
namespace logpolicy {
struct Config;
}
namespace filch {
class Filch;
}

namespace lxnet {

class ListenerTable;
class LogSink;

// Set before the first operation and never changed afterwards.
struct Config {
  // State directory; empty means "lxnet-" + program name under the user's
  // configuration directory.
  std::string Dir;
  // Empty means the file store "lanternixd.state" in the state directory.
  std::shared_ptr<ipn::StateStore> Store;
  // Host name asked of the control server; empty means the program name.
  std::string Hostname;
  // The node's own user-facing messages.
  util::Logf UserLogf;
  // The whole mesh library's log.
  util::Logf Logf;
  bool Ephemeral = false;
  std::string AuthKey;
  // OAuth client secret used when no auth key is given.
  std::string ClientSecret;
  // Workload-identity login inputs; that login is not available in this program.
  std::string ClientID, IDToken, Audience;
  // Empty means LX_CONTROL_URL, then the backend's default.
  std::string ControlURL;
  bool RunWebClient = false;
  // UDP port of the magic socket; 0 picks any.
  uint16_t Port = 0;
  std::vector<std::string> AdvertiseTags;
  // The control client's TLS without certificate checks, for tests.
  bool InsecureTLSForTests = false;
};

class Server final : public Node {
 public:
  // The node runs on `executor`, the loop of the calling program. Its tasks
  // end some time after Close: await Shutdown before the loop goes away.
  Server(boost::asio::any_io_executor executor, Config config);
  ~Server() override;
  const Config& config() const { return config_; }

  // Runs the start-up once; later calls return the first call's error.
  util::Error Start();

  asio::awaitable<util::Result<ipnstate::Status>> Up(util::Context ctx) override;
  asio::awaitable<util::Result<std::unique_ptr<util::Listener>>> Listen(std::string network,
                                                                         std::string address) override;
  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dial(util::Context ctx, std::string network,
                                                                  std::string address) override;
  std::optional<util::netip::Addr> LookupPeer(std::string_view name) override;
  util::Result<std::shared_ptr<StatusClient>> LocalClient() override;
  util::Error Close() override;
  // Close, then wait until every task of the node has ended.
  asio::awaitable<void> Shutdown();

  // The node's IPv4 and IPv6 mesh addresses from the current map (the last
  // of each family among its own); invalid when absent.
  std::pair<util::netip::Addr, util::netip::Addr> LanternixIPs() const;

  // The backend, once started (for tests and the parts built on it).
  ipnlocal::LocalBackend* backend() const { return lb_.get(); }
  wgengine::UserspaceEngine* engine() const { return engine_.get(); }

 private:
  util::Error DoStart();
  util::Error StartLogger(const logpolicy::Config& identity);
  // Where the log goes: LX_LOG_TARGET, or else the node's control server.
  std::string LogTarget() const;
  asio::awaitable<util::Result<ipn::State>> NextState(util::Context ctx, ipn::State current);
  void CloseStarted();
  // Up's error when waiting failed with `err`.
  util::Error UpError(const util::Context& ctx, const util::Error& err) const;
  template <class... A>
  void UserLog(std::string_view fmt, const A&... args) const;
  static asio::awaitable<void> AuthLoop(util::Context ctx, ipnlocal::LocalBackend* lb,
                                        std::shared_ptr<local::Client> client, util::Logf userlog);
  static asio::awaitable<void> ServeLocalAPI(util::Context ctx, std::shared_ptr<localapi::Handler> handler,
                                             std::shared_ptr<memnet::Listener> listener, util::Logf userlog);

  boost::asio::any_io_executor executor_;
  Config config_;
  bool started_ = false;
  util::Error start_error_;
  bool closed_ = false;
  bool first_up_done_ = false;

  std::optional<util::Context> shutdown_ctx_;
  std::string root_path_;
  std::unique_ptr<util::DirLock> dir_lock_;  // held from start-up until shut down
  std::string hostname_;
  std::string log_id_;  // the public log ID
  // Every line of the node's log goes to the uploader first.
  std::shared_ptr<LogSink> log_sink_;
  std::shared_ptr<filch::Filch> log_buffer_;
  std::shared_ptr<loglant::Logger> logger_;
  util::Logf logf_;      // the library's log
  util::Logf userlog_;  // the node's own messages
  std::shared_ptr<Reachability> reach_;

  std::shared_ptr<eventbus::Bus> bus_;
  health::Tracker health_;
  // Shared with the shutdown task, which may outlive the server.
  std::shared_ptr<controlknobs::Knobs> knobs_;
  std::shared_ptr<lxd::System> sys_ = std::make_shared<lxd::System>();
  std::shared_ptr<netmon::Monitor> netmon_;
  // The monitor once it exists, for the logger, which starts before it.
  std::shared_ptr<std::weak_ptr<netmon::Monitor>> link_source_ = std::make_shared<std::weak_ptr<netmon::Monitor>>();
  std::function<void()> unregister_link_watch_;
  std::shared_ptr<lxdial::Dialer> dialer_;
  // The node's own connections to the control server and the relays.
  std::shared_ptr<dnscache::Dialer> host_dialer_;
  std::shared_ptr<wgengine::UserspaceEngine> engine_;
  std::shared_ptr<netstack::Impl> stack_;
  std::shared_ptr<ListenerTable> listeners_;
  std::shared_ptr<ipn::StateStore> store_;
  std::shared_ptr<ipnlocal::LocalBackend> lb_;
  std::shared_ptr<memnet::Listener> local_listener_;
  std::shared_ptr<localapi::Handler> local_handler_;
  std::shared_ptr<local::Client> local_client_;
  std::shared_ptr<util::Event> shut_down_;  // set once the node's tasks have ended
};

}  // namespace lxnet
