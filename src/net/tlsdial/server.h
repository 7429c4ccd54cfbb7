// The server side of TLS over any util::Conn, for the control server's own
// listeners: a certificate chain and its key, both PEM.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"

namespace tlsdial {

class ServerConfig {
 public:
  // Loads a certificate chain and private key; errors name what failed.
  static util::Result<std::shared_ptr<ServerConfig>> FromPEM(const std::string& cert_chain_pem,
                                                             const std::string& key_pem);
  ~ServerConfig();

  // Sends `cert_pem` after the configured chain on every handshake: a
  // certificate that carries facts for clients that look for it (a relay's
  // node key), not one a client verifies the server by.
  util::Error AddChainCert(const std::string& cert_pem);
  // Offers no TLS version above `version` (TLS1_2_VERSION, ...).
  void SetMaxVersion(int version);

 private:
  friend boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Accept(
      const util::Context&, std::unique_ptr<util::Conn>, std::shared_ptr<ServerConfig>);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs the server's TLS handshake on `conn`.
boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Accept(const util::Context& ctx,
                                                                        std::unique_ptr<util::Conn> conn,
                                                                        std::shared_ptr<ServerConfig> config);

}  // namespace tlsdial
