// The control request client: an HTTP/2 client whose only network is the
// Noise channel to the control server, so that registration, map polling
// and every other control request are ordinary HTTP requests multiplexed on
// one encrypted connection. A new channel is dialled only when none is usable.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/controlhttp/controlhttp.h"
#include "types/key/machine.h"
#include "types/key/nl.h"
#include "types/key/node.h"
#include "util/http2/http2.h"

namespace lx2021 {

namespace asio = boost::asio;

inline constexpr uint16_t kCurrentVersion = 148;
// Response bodies are read up to this size unless a caller asks otherwise.
inline constexpr size_t kMaxBodySize = 1 << 20;

struct ClientOpts {
  std::string ServerURL;  // required, "http" or "https"
  key::MachinePrivate PrivKey;
  key::MachinePublic ServerPubKey;
  controlhttp::DialFunc Dialer;  // required
  util::Logf Logf;
  health::Tracker HealthTracker;
  std::function<std::vector<controlhttp::DialCandidate>()> DialPlan;
  uint16_t ProtocolVersion = 0;  // 0: the current version
  std::string ExtraRootCAs;
  bool InsecureTLSForTests = false;
};

// The time allowed for dialling one channel with the given plan.
std::chrono::seconds DialTimeout(const std::vector<controlhttp::DialCandidate>& plan);

// Adds the load balancer's routing header for `node`, unless it is zero.
void AddLBHeader(http2::Request& request, const key::NodePublic& node);

class Client : public std::enable_shared_from_this<Client> {
 public:
  static util::Result<std::shared_ptr<Client>> New(ClientOpts opts);
  ~Client();

  asio::awaitable<util::Result<std::unique_ptr<http2::Response>>> Do(const util::Context& ctx,
                                                                     http2::Request request);
  // Sends `json_body` (already encoded) with the routing header for `node`.
  asio::awaitable<util::Result<std::unique_ptr<http2::Response>>> DoWithBody(const util::Context& ctx,
                                                                             std::string method, std::string path,
                                                                             std::string json_body,
                                                                             const key::NodePublic& node);
  asio::awaitable<util::Result<std::unique_ptr<http2::Response>>> Post(const util::Context& ctx, std::string path,
                                                                       std::string json_body,
                                                                       const key::NodePublic& node) {
    return DoWithBody(ctx, "POST", std::move(path), std::move(json_body), node);
  }
  void Close();
  void CloseIdleConnections();

  const std::string& host() const { return host_; }
  const std::string& http_port() const { return http_port_; }
  const std::string& https_port() const { return https_port_; }
  // The challenge key the server sent at the start of the current channel.
  std::optional<key::ChallengePublic> EarlyChallenge() const { return challenge_; }

 private:
  explicit Client(ClientOpts opts) : opts_(std::move(opts)) {}
  asio::awaitable<util::Result<std::shared_ptr<http2::ClientConn>>> GetConn(const util::Context& ctx);
  asio::awaitable<util::Result<std::shared_ptr<http2::ClientConn>>> DialConn(const util::Context& ctx);

  ClientOpts opts_;
  std::string host_, http_port_, https_port_;
  std::shared_ptr<http2::ClientConn> conn_;
  bool dialing_ = false;
  std::shared_ptr<util::Event> dial_done_;
  bool closed_ = false;
  std::optional<key::ChallengePublic> challenge_;
};

}  // namespace lx2021
