// The state file's format: one JSON object from state key to the standard
// base64 of the value, members sorted, two-space indentation.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ipn/store.h"

namespace store {

using StateMap = std::map<ipn::StateKey, std::vector<uint8_t>>;

// The file's bytes for `state`; "{}" when it is empty.
std::string EncodeStateFile(const StateMap& state);
// The state held by a file's bytes; a JSON null is an empty state.
util::Result<StateMap> DecodeStateFile(std::string_view content);

// Read errors of ReadStateFile for a file that does not exist wrap this.
const util::Error& ErrNoStateFile();
// The whole file at `path`.
util::Result<std::string> ReadStateFile(const std::string& path);

}  // namespace store
