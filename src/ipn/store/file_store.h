// The state store kept as one JSON file: an object from state key to the
// base64 of its value, rewritten whole and atomically on every change.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>

#include "ipn/store.h"
#include "util/logger.h"

namespace store {

class FileStore : public ipn::StateStore {
 public:
  util::Result<std::vector<uint8_t>> ReadState(const ipn::StateKey& id) override;
  util::Error WriteState(const ipn::StateKey& id, ipn::StateValue value) override;
  std::string String() const override;
  const std::string& Path() const { return path_; }

 private:
  friend util::Result<std::shared_ptr<FileStore>> NewFileStore(util::Logf logf, const std::string& path);
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  const std::string path_;
  std::shared_mutex mu_;
  std::map<ipn::StateKey, std::vector<uint8_t>> cache_;
};

// Opens the store file at `path`, creating its directory (mode 0700) and an
// empty file ("{}", mode 0600) when there is none.
util::Result<std::shared_ptr<FileStore>> NewFileStore(util::Logf logf, const std::string& path);

}  // namespace store
