// Opening the node's state store from a path: a file, or a store of a
// registered provider named by the path's prefix ("mem:").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ipn/store.h"
#include "util/logger.h"

namespace store {

using Provider = std::function<util::Result<std::shared_ptr<ipn::StateStore>>(util::Logf, const std::string& path)>;

// Registers the provider of paths beginning with `prefix`. An empty prefix,
// or one registered twice, stops the process: it is a programming error.
void Register(const std::string& prefix, Provider provider);

// Opens the store at `path`: through the provider of its prefix, otherwise as
// a state file after checking that it is one this node can read.
util::Result<std::shared_ptr<ipn::StateStore>> New(util::Logf logf, const std::string& path);

}  // namespace store
