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
#include "net/lxhttpproxy/connect.h"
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
using DialFunc = lxhttpproxy::DialFunc;

// One address of the control server from a dial plan.
struct DialCandidate {
  std::string ip;
  std::string ace_host;            // a tunnel host; not available in this build
  double dial_start_delay_sec = 0;
  double dial_timeout_sec = 0;
};

// The settings of one dial.
struct Dialer {
  std::string Hostname;  // required
  key::MachinePrivate MachineKey;
  key::MachinePublic ControlKey;
  uint16_t ProtocolVersion = 0;
  std::string HTTPPort;   // empty: "80"
  std::string HTTPSPort;  // empty: "443"; "none": never HTTPS
  DialFunc DialTCP;        // empty: the host's TCP
  // The proxy for a request URL; empty: the host's proxy settings. With a
  // proxy, DialTCP reaches the proxy, which tunnels to the server.
  lxhttpproxy::ProxyFunc ProxyFor;
  util::Logf Logf;
  // Remembers every control dial, so that a second dial soon after goes
  // straight to HTTPS.
  health::Tracker HealthTracker;
  std::string ExtraRootCAsPEM;
  std::vector<DialCandidate> DialPlan;
  bool OmitCertErrorLogging = false;
  bool InsecureTLSForTests = false;

  asio::awaitable<util::Result<std::unique_ptr<controlbase::Conn>>> Dial(const util::Context& ctx) const;
};

// Whether a host is private: a private or loopback address, or "localhost".
bool IsPrivateHost(const std::string& host);

}  // namespace controlhttp
