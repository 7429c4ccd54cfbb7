// A state store that lives only in memory, for ephemeral nodes whose
// identity must not outlive the process.
#pragma once

#include <map>
#include <mutex>

#include "ipn/store.h"
#include "util/logger.h"

namespace mem {

class Store : public ipn::StateStore {
 public:
  util::Result<std::vector<uint8_t>> ReadState(const ipn::StateKey& id) override;
  util::Error WriteState(const ipn::StateKey& id, ipn::StateValue value) override;
  std::string String() const override { return "mem.Store"; }

 private:
  std::mutex mu_;
  std::map<ipn::StateKey, std::vector<uint8_t>> cache_;
};

}  // namespace mem
