// The embedded mesh node of this program: configured once, then driven
// through the Node operations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lxnet/node.h"
#include "util/logger.h"

namespace ipn {
class StateStore;
}

namespace lxnet {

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
};

class Server final : public Node {
 public:
  explicit Server(Config config) : config_(std::move(config)) {}
  const Config& config() const { return config_; }

  // Runs the start-up once; later calls return the first call's error.
  util::Error Start();

  asio::awaitable<util::Result<ipnstate::Status>> Up(util::Context ctx) override;
  asio::awaitable<util::Result<std::unique_ptr<util::Listener>>> Listen(std::string network,
                                                                         std::string address) override;
  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dial(util::Context ctx, std::string network,
                                                                  std::string address) override;
  util::Result<std::shared_ptr<StatusClient>> LocalClient() override;
  util::Error Close() override;

 private:
  Config config_;
  bool started_ = false;
  util::Error start_error_;
  bool closed_ = false;
};

}  // namespace lxnet
