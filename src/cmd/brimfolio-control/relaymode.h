// `brimfolio-control relay`: a relay and STUN server alone, for a relay
// region of its own, admitting only the nodes its control server registered
// (asked with the shared relay secret, see relay/admission.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cmd/brimfolio-control/relay/bootstrapdns.h"
#include "util/errors.h"

namespace controlserver {

struct RelayConfig {
  std::string StateDir;    // the relay's key and certificate
  std::string Listen;       // HOST:PORT of the relay (HTTPS)
  std::string STUNListen;  // as Config::STUNListen
  std::string ControlURL;  // http:// or https://, without a path
  std::string Secret;
  std::string TLSCertFile, TLSKeyFile;
  relay::BootstrapNames BootstrapDNS;
  bool Help = false;
};

extern const char kRelayUsage[];

// Parses the arguments after "relay"; `env_secret` is BRIMFOLIO_RELAY_SECRET
// when set. Errors are worded for the operator and never contain the secret.
util::Result<RelayConfig> ParseRelayCommandLine(const std::vector<std::string>& args,
                                                std::optional<std::string> env_secret);

// Runs the relay until SIGINT or SIGTERM; the exit status as Run gives it.
int RunRelay(const std::vector<std::string>& args);

}  // namespace controlserver
