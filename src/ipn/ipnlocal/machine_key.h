// The machine key: one per state directory, created on the first start that
// wants the node running and read back on every later one.
#pragma once

#include "ipn/store.h"
#include "types/key/machine.h"
#include "util/logger.h"

namespace ipnlocal {

inline constexpr std::string_view kMachineKeyStateKey = "_machinekey";

// `current` when it is set; otherwise the stored key, or a new one that is
// stored first. A stored key that does not parse, or is all zeros, is an
// error: replacing it would give the node a new identity behind its back.
util::Result<key::MachinePrivate> InitMachineKey(ipn::StateStore& store, const key::MachinePrivate& current,
                                                 const util::Logf& logf);

}  // namespace ipnlocal
