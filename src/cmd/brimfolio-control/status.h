// A read-only JSON page of the registered nodes, "GET /status" on the
// server's port, for connections from this host only (403 otherwise). It
// shows names, mesh addresses and liveness, and nothing a peer could use to
// impersonate or locate a node (no keys, no endpoints).
#pragma once

#include <memory>
#include <string>

#include "cmd/brimfolio-control/registry.h"
#include "cmd/brimfolio-control/server.h"

namespace controlserver {

// {"nodes":[{"id":..,"name":..,"addresses":[..],"online":..,...}]} sorted by ID.
std::string StatusJSON(const Registry& registry);

// Answers "GET /status" and passes every other request on to `next`, if any.
UpgradeHandler NewStatusHandler(std::shared_ptr<Registry> registry, UpgradeHandler next);

}  // namespace controlserver
