// The node's connection to one relay region: picks a node of the region,
// dials it over IPv4 and IPv6 at once, speaks TLS, upgrades "/zeze" to the
// relay protocol and keeps that connection until it breaks; the next send or
// receive then dials again.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "health/tracker.h"
#include "lantcfg/zezemap.h"
#include "net/lxhttpproxy/lxhttpproxy.h"
#include "net/tlsdial/tlsdial.h"
#include "types/key/node.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "zeze/client.h"

namespace zezehttp {

namespace asio = boost::asio;

// Opens a TCP connection; `network` is "tcp4" or "tcp6".
using DialFunc = std::function<asio::awaitable<util::Result<std::unique_ptr<util::Conn>>>(
    const util::Context& ctx, const std::string& network, const std::string& address)>;
using RegionGetter = std::function<std::optional<lantcfg::ZEZERegion>()>;

struct ConnectedState {
  bool Connected = false;
  bool Connecting = false;
  bool Closed = false;
  std::string LocalAddr;
};

struct ProxyDial;

// A dialled and TLS-secured connection to a node of a region.
struct RegionConn {
  std::unique_ptr<util::Conn> conn;
  lantcfg::ZEZENode node;
};

class Client {
 public:
  Client(asio::any_io_executor executor, key::NodePrivate private_key, util::Logf logf, RegionGetter get_region);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Settings, filled before first use.
  std::string TLSExtraRootsPEM;
  std::string MeshKey;
  bool IsProber = false;
  std::string AppName;
  bool WatchConnectionChanges = false;
  std::function<util::Context()> BaseContext;
  std::function<bool()> PreferIPv6;  // the latest network check's answer
  DialFunc Dialer;                   // empty: the host's TCP
  bool PlainHTTP;                    // no TLS; from LX_DEBUG_USE_ZEZE_HTTP
  // The proxy for a request URL; empty: the proxy environment variables.
  lxhttpproxy::ProxyFunc ProxyFromEnvironment;
  // Told whether each relay's certificate could be trusted.
  health::Tracker HealthTracker;

  // Sends a packet, connecting first when needed. Only a connect error is
  // returned; a send error discards the connection for the next call.
  asio::awaitable<util::Error> Send(const key::NodePublic& dst, std::span<const uint8_t> packet);
  // Sends several packets in one write, in order; errors as for Send.
  asio::awaitable<util::Error> SendBatch(std::span<const zeze::Client::Outgoing> packets);

  struct Received {
    zeze::ReceivedMessage message;
    int conn_gen = 0;
  };
  // The next message, connecting first when needed. Pongs to our own pings
  // are consumed here. Packet data is valid until the next receive.
  asio::awaitable<util::Result<Received>> RecvDetail();

  // Sends a ping and waits up to 5 seconds for its pong.
  asio::awaitable<util::Error> Ping(util::Context ctx);
  asio::awaitable<util::Error> SendPing(const zeze::PingData& data);
  asio::awaitable<util::Error> SendPong(const zeze::PingData& data);
  asio::awaitable<void> NotePreferred(bool preferred);
  void SetCanAckPings(bool v) { can_ack_pings_ = v; }

  key::NodePublic ServerPublicKey() const { return server_pub_key_; }
  // Whether the last connection learnt the relay's key from its TLS
  // certificates and skipped the greeting round trip.
  bool FastStart() const { return fast_start_; }
  util::Result<std::string> LocalAddr() const;
  ConnectedState State() const { return state_; }
  util::Error Close();
  std::string String() const;

  // Dial and TLS handshake with a node of `region`, no HTTP.
  asio::awaitable<util::Result<RegionConn>> DialRegionTLS(util::Context ctx, lantcfg::ZEZERegion region);

 private:
  struct Connected {
    std::shared_ptr<zeze::Client> client;
    int gen = 0;
  };
  asio::awaitable<util::Result<Connected>> Connect(util::Context ctx, const char* caller);
  asio::awaitable<util::Result<Connected>> ConnectLocked(util::Context ctx, const char* caller);
  asio::awaitable<util::Result<Connected>> Handshake(util::Context ctx, const lantcfg::ZEZERegion& region,
                                                    RegionConn dialed);
  void CloseForReconnect(const zeze::Client* broken);
  util::Context CallContext() const;
  ProxyDial ProxySettings() const;
  tlsdial::Config TLSConfig() const;

  asio::any_io_executor executor_;
  key::NodePrivate private_key_;
  util::Logf logf_;
  RegionGetter get_region_;
  util::Context ctx_;

  bool connecting_ = false;
  asio::steady_timer connect_done_;
  bool preferred_ = false;
  bool can_ack_pings_ = false;
  bool closed_ = false;
  std::shared_ptr<util::Conn> net_conn_;
  std::shared_ptr<zeze::Client> client_;
  // The client whose reader holds the data handed out by the last receive.
  std::shared_ptr<zeze::Client> last_recv_;
  int conn_gen_ = 0;
  key::NodePublic server_pub_key_;
  bool fast_start_ = false;
  std::string url_;
  std::map<zeze::PingData, std::shared_ptr<bool>> ping_out_;
  asio::steady_timer pong_arrived_;
  ConnectedState state_;
};

}  // namespace zezehttp
