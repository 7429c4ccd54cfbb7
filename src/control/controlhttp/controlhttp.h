// Opens the Noise channel to the control server through whatever the local
// network allows: plain HTTP on one port raced against HTTPS on another (or
// explicit server addresses from a dial plan), each upgraded to the control
// protocol by one POST that carries the first handshake message.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/controlbase/conn.h"
#include "health/tracker.h"
#include "types/key/machine.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/logger.h"

namespace controlhttp {

namespace asio = boost::asio;

// The path and header names of the upgrade.
inline constexpr const char* kUpgradePath = "/lx2021";
inline constexpr const char* kUpgradeHeaderValue = "lanternix-control-protocol";
inline constexpr const char* kHandshakeHeaderName = "X-Lanternix-Handshake";

// Opens a TCP connection to "host:port" on the host's own network.
using DialFunc = std::function<asio::awaitable<util::Result<std::unique_ptr<util::Conn>>>(
    const util::Context& ctx, const std::string& address)>;

// One address of the control server from a dial plan.
struct DialCandidate {
  std::string ip;
  std::string ace_host;            // a tunnel host; not available in this build
  double dial_start_delay_sec = 0;
  double dial_timeout_sec = 0;
};

// The settings of one dial.
struct Dialer {
  std::string hostname;  // required
  key::MachinePrivate machine_key;
  key::MachinePublic control_key;
  uint16_t protocol_version = 0;
  std::string http_port;   // empty: "80"
  std::string https_port;  // empty: "443"; "none": never HTTPS
  DialFunc dial;           // empty: the host's TCP
  util::Logf logf;
  // Remembers every control dial, so that a second dial soon after goes
  // straight to HTTPS.
  health::Tracker health_tracker;
  std::string extra_root_cas_pem;
  std::vector<DialCandidate> dial_plan;
  bool omit_cert_error_logging = false;
  bool insecure_tls_for_tests = false;

  asio::awaitable<util::Result<std::unique_ptr<controlbase::Conn>>> Dial(const util::Context& ctx) const;
};

// Whether a host is private: a private or loopback address, or "localhost".
bool IsPrivateHost(const std::string& host);

}  // namespace controlhttp
