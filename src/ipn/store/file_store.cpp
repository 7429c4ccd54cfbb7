#include "ipn/store/file_store.h"

#include <algorithm>
#include <filesystem>

#include "ipn/store/state_file.h"
#include "util/atomicfile/atomicfile.h"
#include "util/format.h"
#include "util/private_path.h"
#include "util/fspath.h"

namespace store {
namespace {

constexpr mode_t kFileMode = 0600;

// Creates `dir` and its missing parents, each readable by the owner only.
util::Error MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path part;
  for (const auto& element : dir) {
    part /= element;
    if (auto made = util::MakePrivateDir(util::PathString(part)); !made) return made.error();
  }
  return {};
}

util::Error WriteFile(const std::string& path, const std::string& content) {
  return util::atomicfile::WriteFile(path, ipn::TextBytes(content), kFileMode);
}

}  // namespace

util::Result<std::shared_ptr<FileStore>> NewFileStore(util::Logf logf, const std::string& path) {
  if (auto err = MakeDirs(util::FsPath(path).parent_path())) return util::Errorf("creating state directory: %w", err);

  auto content = ReadStateFile(path);
  if (content && content->empty()) {
    logf("store.NewFileStore(%q): file empty; treating it like a missing file [warning]", path);
    content = ErrNoStateFile();
  }
  std::shared_ptr<FileStore> fs(new FileStore(path));
  if (!content) {
    if (!content.error().Is(ErrNoStateFile())) return content.error();
    if (auto err = WriteFile(path, "{}")) return err;
    return fs;
  }
  auto state = DecodeStateFile(*content);
  // The file stays as it is: the node refuses to start rather than lose it.
  if (!state) return util::Errorf("failed to unmarshal %q: %w", path, state.error());
  fs->cache_ = std::move(*state);
  return fs;
}

std::string FileStore::String() const { return "FileStore(" + util::Quote(path_) + ")"; }

util::Result<std::vector<uint8_t>> FileStore::ReadState(const ipn::StateKey& id) {
  std::shared_lock lock(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return ipn::ErrStateNotExist();
  return it->second;
}

util::Error FileStore::WriteState(const ipn::StateKey& id, ipn::StateValue value) {
  std::unique_lock lock(mu_);
  auto it = cache_.find(id);
  std::span<const uint8_t> old = it == cache_.end() ? std::span<const uint8_t>() : it->second;
  std::span<const uint8_t> now = value.value_or(std::span<const uint8_t>());
  // Missing, null and empty all read back the same, so none of them is a change.
  if (std::ranges::equal(old, now)) return {};

  if (value) cache_[id].assign(value->begin(), value->end());
  else cache_.erase(it);
  // On failure the cache keeps the new value: later reads see it, and the
  // next successful write makes it durable.
  return WriteFile(path_, EncodeStateFile(cache_));
}

}  // namespace store
