// Where the control server keeps its registrations between runs. The
// registry holds everything in memory and hands the store what changed; the
// store writes each batch of changes as one transaction, so that a crash
// leaves either all of a batch or none of it.
//
// The embedded store is SQLite ("registry.db" in the state directory). A
// server-grade database would be another implementation of `Store`, with the
// same two calls; nothing else in the server knows which one it talks to.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "cmd/brimfolio-control/statefile.h"
#include "util/errors.h"
#include "util/logger.h"

namespace controlserver {

inline constexpr char kDatabaseFileName[] = "registry.db";
// What a JSON state file is renamed to once the database holds its content.
inline constexpr char kImportedStateFileName[] = "registry.json.imported";

// Changes made since the last write, merged: a later change of a node
// replaces an earlier one.
struct StoreBatch {
  std::optional<lantcfg::NodeID> NextNodeID;
  std::optional<uint32_t> NextAddressOffset;
  std::set<std::string> UsedAuthKeys;  // digests newly spent
  std::map<lantcfg::NodeID, std::optional<StoredNode>> Nodes;  // nullopt: removed

  bool Empty() const {
    return !NextNodeID && !NextAddressOffset && UsedAuthKeys.empty() && Nodes.empty();
  }
  void Merge(StoreBatch&& later);
};

class Store {
 public:
  virtual ~Store() = default;
  // Everything stored.
  virtual util::Result<StoredState> Load() = 0;
  // Writes one batch: all of it, or (with an error) none of it.
  virtual util::Error Write(const StoreBatch& batch) = 0;
};

// Opens (or creates) the database in `state_dir`. A database that cannot be
// read is an error, never replaced. On first use, registrations kept in an
// older "registry.json" there are imported and that file is renamed to
// "registry.json.imported".
util::Result<std::unique_ptr<Store>> OpenSQLiteStore(const std::string& state_dir, const util::Logf& logf);

}  // namespace controlserver
