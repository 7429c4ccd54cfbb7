// The control server's requests on the encrypted channel: registration and
// the map poll.
#pragma once

#include <chrono>
#include <memory>

#include "cmd/brimfolio-control/c2n.h"
#include "cmd/brimfolio-control/fullmapgate.h"
#include "cmd/brimfolio-control/registry.h"
#include "cmd/brimfolio-control/server.h"

namespace controlserver {

struct HandlerOptions {
  // How often a quiet map stream gets a keep-alive message; well below the
  // two minutes after which a node gives up on a silent stream.
  std::chrono::milliseconds KeepAliveInterval = std::chrono::seconds(50);
  util::Logf Logf;
  // Where nodes' answers to control-to-node requests go; none: refused.
  std::shared_ptr<C2NBroker> C2N;
  // How many full maps are built and sent at once; none: no limit.
  std::shared_ptr<FullMapGate> FullMaps;
};

// Routes "/machine/register" and "/machine/map" to `registry`, and the
// answers to control-to-node requests to the broker; anything else gets
// 404. The registry must outlive the channels.
NoiseHandler NewNoiseHandler(std::shared_ptr<Registry> registry, HandlerOptions opts);

}  // namespace controlserver
