// TLS client connections over any util::Conn, with the certificate checks
// the node's own outbound connections use: the system's roots and the server
// name, optionally extra roots, or a caller's decision to only report a
// failed check (where another layer authenticates the server).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"

namespace tlsdial {

// Wrapped by the error of a handshake that failed because the server's
// certificate could not be verified (unknown authority, wrong name, expired).
const util::Error& ErrCertificateNotVerified();

struct Config {
  std::string server_name;       // SNI and the name the certificate must carry
  std::string extra_roots_pem;   // further trusted authorities, PEM
  bool insecure_skip_verify = false;  // tests only: no checks at all
  // A pinned certificate: the lower-case hex SHA-256 of the one certificate
  // the server must present (which must also match the server name and be
  // within its validity period); the roots are not consulted.
  std::string pinned_cert_sha256;
  // The name the certificate must carry when it differs from server_name
  // (which still goes in the handshake).
  std::string verify_name;
  // When set, a failed certificate check is reported here and the
  // connection goes on; otherwise the handshake fails.
  std::function<void(const util::Error&)> on_verify_failure;
};

// Runs the TLS handshake on `conn` and returns the encrypted connection.
boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Client(const util::Context& ctx,
                                                                        std::unique_ptr<util::Conn> conn,
                                                                        Config config);

}  // namespace tlsdial
