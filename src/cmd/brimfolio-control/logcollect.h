// The control server's log collection: nodes post their log batches to
// "/c/COLLECTION/PRIVATE-ID". An upload is taken only when the SHA-256 of
// its private log ID is the public log ID a registered node reports, and is
// stored under that node's ID; anything else is refused and nothing kept.
#pragma once

#include <memory>

#include "cmd/brimfolio-control/logstore.h"
#include "cmd/brimfolio-control/registry.h"
#include "cmd/brimfolio-control/server.h"

namespace controlserver {

// A batch may unpack to this much at most; a larger one gets 413.
inline constexpr size_t kMaxLogBatch = 4 << 20;

PlainHandler NewLogCollector(std::shared_ptr<Registry> registry, std::shared_ptr<Logs> logs);

}  // namespace controlserver
