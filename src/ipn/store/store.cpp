/*
 * Chooses a store for a path: a provider registered for the path's prefix, otherwise a state file
 * opened by NewFileStore once CheckNotSealed has ruled out a sealed file. The registry is created
 * on first use, already holding the "mem:" provider, and is guarded by its own mutex, which both
 * Register and New take.
 */
#include "ipn/store/store.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

#include "ipn/store/file_store.h"
#include "ipn/store/mem/mem.h"
#include "ipn/store/state_file.h"
#include "util/format.h"
#include "util/json.h"

namespace store {
namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, Provider> providers;
};

Registry& Providers() {
  // Allocated once and never freed, so it stays usable for the whole run.
  static Registry* registry = [] {
    auto* r = new Registry;
    r->providers["mem:"] = [](util::Logf, const std::string&) -> util::Result<std::shared_ptr<ipn::StateStore>> {
      return std::shared_ptr<ipn::StateStore>(std::make_shared<mem::Store>());
    };
    return r;
  }();
  return *registry;
}

// A file written by a store that seals its state with a hardware key holds
// exactly the members "data", "key" and "nonce". This build cannot unseal it,
// and overwriting it would destroy the node's identity.
util::Error CheckNotSealed(const std::string& path) {
  auto content = ReadStateFile(path);
  if (!content) return content.error().Is(ErrNoStateFile()) ? util::Error() : content.error();
  // An empty file is left to NewFileStore, which treats it as missing.
  if (content->empty()) return {};
  auto parsed = util::json::Parse(*content);
  if (!parsed) return util::Errorf("failed to unmarshal %q: %w", path, parsed.error());
  if (!parsed->is_object())
    return util::Errorf("failed to unmarshal %q: %w", path, util::Error::New("the state file is not a JSON object"));
  const auto& object = parsed->as_object();
  // Exactly these three members are required; a fourth member makes it an ordinary state file.
  if (object.size() == 3 && object.contains("data") && object.contains("key") && object.contains("nonce"))
    return util::Error::New("this build does not support TPM integration");
  return {};
}

}  // namespace

void Register(const std::string& prefix, Provider provider) {
  auto& registry = Providers();
  std::lock_guard lock(registry.mu);
  if (prefix.empty() || registry.providers.contains(prefix)) {
    std::fprintf(stderr, "panic: store provider prefix %s registered %s\n", util::Quote(prefix).c_str(),
                 prefix.empty() ? "empty" : "twice");
    std::abort();
  }
  registry.providers.emplace(prefix, std::move(provider));
}

util::Result<std::shared_ptr<ipn::StateStore>> New(util::Logf logf, const std::string& path) {
  Provider provider;
  {
    auto& registry = Providers();
    std::lock_guard lock(registry.mu);
    // Every prefix that matches a path is a prefix of the other matches, and the map is sorted, so
    // the last match is the longest.
    for (const auto& [prefix, p] : registry.providers)
      if (path.starts_with(prefix)) provider = p;
  }
  // The provider runs outside the lock.
  if (provider) return provider(std::move(logf), path);

  // Files that fail to parse are caught here first, so their errors carry the migration prefix.
  if (auto err = CheckNotSealed(path))
    return util::Errorf("failed to migrate existing TPM-sealed state file to plaintext format: %w", err);
  auto file = NewFileStore(std::move(logf), path);
  if (!file) return file.error();
  return std::shared_ptr<ipn::StateStore>(std::move(*file));
}

}  // namespace store
