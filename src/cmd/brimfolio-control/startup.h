// What the control server and a relay-only process both do when they start:
// the state directory, the relay's key and TLS certificate, the listener and
// the STUN server.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "cmd/brimfolio-control/server.h"
#include "cmd/brimfolio-control/stunserver.h"
#include "net/tlsdial/server.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "util/conn.h"
#include "util/dirlock.h"
#include "util/errors.h"
#include "util/logger.h"

namespace controlserver {

void WriteStderr(std::string_view text);
// Writes "`program`: the error" on standard error and gives `status`, the
// exit status to return.
int ExitWith(std::string_view program, const util::Error& err, int status = 1);
// Log lines on standard error, each with its time.
util::Logf StderrLog();

// Makes the state directory (mode 0700) and its missing parents.
util::Error EnsureStateDir(const std::string& dir);
util::Result<std::string> ReadTextFile(const std::string& path);
// `bytes` random bytes in lower-case hex, for tokens.
std::string RandomHex(size_t bytes);

// The keys kept in the state directory, made (mode 0600) on first use.
util::Result<key::MachinePrivate> LoadOrCreateMachineKey(const std::string& path);
util::Result<key::NodePrivate> LoadOrCreateRelayKey(const std::string& state_dir);

// The state directory, made when missing and held by this process alone,
// and the relay key kept in it.
struct OpenedState {
  std::unique_ptr<util::DirLock> lock;
  key::NodePrivate relayKey;
};
util::Result<OpenedState> OpenState(const std::string& dir);

// Opens a TCP listener on `addr`, running `io` until it is open.
util::Result<std::shared_ptr<util::Listener>> ListenNow(boost::asio::io_context& io, const std::string& addr);

// How the relay speaks TLS and how nodes check its certificate.
struct RelayTLS {
  std::shared_ptr<tlsdial::ServerConfig> tls;
  std::string cert_name;  // for the relay map: a pin of a self-signed certificate, or empty
  bool own_cert = true;   // no certificate of the operator's: one of our own
};
// The operator's certificate chain and key (PEM files), when named.
util::Result<RelayTLS> LoadOperatorTLS(const std::string& cert_file, const std::string& key_file);
// Without the operator's certificate, makes (or loads) our own for the names
// nodes may reach `listen_addr` by; then adds the meta certificate that tells
// TLS 1.3 clients the relay's key.
util::Error FinishRelayTLS(RelayTLS& relay_tls, const std::string& state_dir, const std::string& listen_addr,
                           const key::NodePublic& relay_key, const util::Logf& logf);

// The STUN server as configured (`setting`; see Config::STUNListen), or
// nothing when it is off. By default it takes the listener's host and port
// number over UDP, or another free port of that host when that one is taken.
util::Result<std::unique_ptr<STUNServer>> ListenSTUN(boost::asio::any_io_executor ex, const std::string& setting,
                                                      const std::string& listen_addr, const util::Logf& logf);

// Serves `door` on `listener`, and the STUN server when there is one, with
// `ready` written to standard output once they run, until SIGINT or SIGTERM
// ends `ctx`. Returns the listener's error when it failed for good instead.
util::Error ServeUntilStopped(boost::asio::io_context& io, util::Context ctx, std::shared_ptr<FrontDoor> door,
                              std::shared_ptr<util::Listener> listener, STUNServer* stun, const std::string& ready,
                              const util::Logf& logf);

}  // namespace controlserver
