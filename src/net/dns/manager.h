// The DNS manager: takes the node's DNS configuration from the engine,
// splits it into what the built-in resolver answers and forwards and what
// the operating system would be told, and serves the queries that reach the
// service address over UDP and TCP.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "health/tracker.h"
#include "net/dns/config.h"
#include "net/dns/osconfig.h"
#include "net/dns/resolver/resolver.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace dns {

const util::Error& ErrQueueFull();  // "request queue full"

struct CompiledConfig {
  resolver::Config Resolver;
  OSConfig OS;
};
// Splits `cfg` for the resolver and for an operating system configurator
// like `os` (which decides whether split DNS and a base configuration exist).
CompiledConfig CompileConfig(const Config& cfg, const OSConfigurator& os);

struct ManagerOptions {
  util::Logf Logf;
  std::unique_ptr<OSConfigurator> OS;  // required
  health::Tracker Health;
  // Sockets to upstream resolvers (host network, or the userspace stack for
  // resolvers inside the mesh) and to a peer's DNS proxy.
  resolver::DialFunc Dial;
  resolver::DialFunc DialPeerAPI;
  // The control server's switch to leave truncated UDP answers alone.
  std::function<bool()> SkipTCPRetry;
  std::string GOOS;  // the operating system's name
  std::string ExtraRootsPEM;  // tests: further authorities for DNS-over-HTTPS
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  static constexpr int64_t kMaxActiveQueries = 256;
  static constexpr size_t kMaxTCPRequest = 4096;
  static constexpr auto kTCPDeadline = std::chrono::seconds(45);

  static std::shared_ptr<Manager> NewManager(boost::asio::any_io_executor executor, ManagerOptions options);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  util::Error Set(const Config& cfg);
  // Answers one query; "request queue full" while 256 others run, the
  // closed-connection error after Close.
  boost::asio::awaitable<util::Result<std::vector<uint8_t>>> Query(std::vector<uint8_t> query, std::string family,
                                                                   util::netip::AddrPort from);
  // Serves DNS over one TCP connection until either side fails or ends.
  void HandleTCPConn(std::unique_ptr<util::Conn> conn, util::netip::AddrPort from);
  void Close();

  resolver::Resolver& Resolver() { return *resolver_; }
  int64_t ActiveQueries() const { return active_.load(); }

 private:
  struct TCPSession;
  Manager(boost::asio::any_io_executor executor, ManagerOptions options);
  static boost::asio::awaitable<void> ReadTCP(std::shared_ptr<TCPSession> s);
  static boost::asio::awaitable<void> WriteTCP(std::shared_ptr<TCPSession> s);

  boost::asio::any_io_executor executor_;
  util::Logf logf_;
  std::unique_ptr<OSConfigurator> os_;
  std::shared_ptr<resolver::Resolver> resolver_;
  util::Context ctx_;
  std::atomic<int64_t> active_{0};
  bool closed_ = false;
};

}  // namespace dns
