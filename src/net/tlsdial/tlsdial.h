// TLS client connections over any util::Conn, with the certificate checks
// the node's own outbound connections use: the server's certificate must be
// valid for the server name and chain to the system's roots, else to the
// caller's extra roots, else to the one root built into the program. A
// caller may instead only want a failed check reported (where another layer
// authenticates the server).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "health/tracker.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"

namespace tlsdial {

// Wrapped by the error of a handshake that failed because the server's
// certificate could not be verified (unknown authority, wrong name, expired).
const util::Error& ErrCertificateNotVerified();

struct Config {
  std::string ServerName;       // SNI and the name the certificate must carry
  std::string ExtraRootsPEM;   // further trusted authorities, PEM
  bool InsecureSkipVerify = false;  // tests only: no checks at all
  bool RequireTLS13 = false;        // refuse servers that only speak TLS 1.2
  // A pinned certificate: the lower-case hex SHA-256 of the one certificate
  // the server must present (which must also match the server name and be
  // within its validity period); the roots are not consulted.
  std::string PinnedCertSHA256;
  // The name the certificate must carry when it differs from ServerName
  // (which still goes in the handshake).
  std::string VerifyName;
  // When set, a failed certificate check is reported here and the
  // connection goes on; otherwise the handshake fails.
  std::function<void(const util::Error&)> OnVerifyFailure;
  // Told of the first failed check per server name.
  util::Logf Logf;
  // When present, each check sets or clears the server name's warning.
  health::Tracker HealthTracker;
};

// Runs the TLS handshake on `conn` and returns the encrypted connection.
boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Client(const util::Context& ctx,
                                                                        std::unique_ptr<util::Conn> conn,
                                                                        Config config);

}  // namespace tlsdial
