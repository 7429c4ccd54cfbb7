// The brimfolio-control program: command line, state directory, machine key,
// the listener and the run loop until SIGINT or SIGTERM.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cmd/brimfolio-control/config.h"
#include "cmd/brimfolio-control/registry.h"
#include "cmd/brimfolio-control/server.h"
#include "lantcfg/zezemap.h"

namespace controlserver {

// What other parts of the server add to the program.
struct Extensions {
  // Plain-HTTP endpoints beyond the server's own (the relay's upgrade).
  UpgradeHandler upgrade;
  // Given the address the server listens on ("host:port"), the relay map to
  // hand every node; nothing for none.
  std::function<std::optional<lantcfg::ZEZEMap>(const std::string& listen_addr)> relay_map;
};

// Runs the program with `args` (without the program name) and returns its
// exit status: 0 after an orderly stop, 1 when it cannot start or stops
// serving without being asked to, 2 for a bad command line or configuration.
int Run(const std::vector<std::string>& args, Extensions extensions);

// The relay map naming this server's own relay, reached at `addr`, with
// the certificate name nodes check it by (empty: the host name) and the UDP
// port of its STUN server at the same host (negative: none).
lantcfg::ZEZEMap OwnRelayMap(const std::string& addr, const std::string& cert_name, int stun_port = -1);

// The relay map of `config`: its relay regions, beside `own` (this server's
// relay) unless the configuration leaves that out.
lantcfg::ZEZEMap RelayMapOf(const Config& config, lantcfg::ZEZEMap own);

// Reads the server's machine key from `path`, creating it (mode 0600) when
// the file does not exist.
util::Result<key::MachinePrivate> LoadOrCreateMachineKey(const std::string& path);

}  // namespace controlserver
