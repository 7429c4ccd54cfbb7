/*
 * Keeps a profile's network map as JSON in an owner-only directory for that profile, and rebuilds
 * it on load. Write turns the map into a full MapResponse, creates each directory level and
 * replaces netmap.json. Load reads and decodes that file, then passes the response through a
 * MapSession whose updater captures the full map it produces, and marks a copy Cached. When either
 * constructor argument is empty, dir_ stays empty: Write and Load then fail, and Remove does
 * nothing.
 */
#include "ipn/ipnlocal/netmap_cache.h"

#include <filesystem>
#include <span>

#include "util/atomicfile/atomicfile.h"
#include "util/envknob.h"
#include "util/fspath.h"
#include "util/json.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/private_path.h"

namespace ipnlocal {

namespace {

namespace fs = std::filesystem;

constexpr char kFileName[] = "netmap.json";

// Takes the one full map the session builds from the cached message.
class CapturedMap : public controlclient::NetmapUpdater {
 public:
  // Holds the last full map handed over; Load treats it still being null after applying the
  // response as an error.
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override { nm_ = std::move(nm); }
  std::shared_ptr<const netmap::NetworkMap> nm_;
};

}  // namespace

bool NetmapCacheAllowed() { return util::EnvBool("LX_USE_CACHED_NETMAP", true); }

NetmapCache::NetmapCache(const std::string& var_root, const std::string& profile_id) {
  if (var_root.empty() || profile_id.empty()) return;
  // For example, var_root "/var/lib/x" and profile "p1" give
  // /var/lib/x/profile-data/p1/netmap-cache.
  dir_ = util::PathString(util::FsPath(var_root) / "profile-data" / util::FsPath(profile_id) / "netmap-cache");
}

lantcfg::MapResponse FullMapResponse(const netmap::NetworkMap& nm) {
  lantcfg::MapResponse m;
  m.Node = nm.SelfNode;
  m.Peers.reserve(nm.Peers.size());
  // The map holds peers by pointer; each one is copied by value into the response.
  for (const auto& p : nm.Peers) m.Peers.push_back(*p);
  m.DNSConfig = nm.DNS;
  m.Domain = nm.Domain;
  m.PacketFilter = nm.PacketFilterRules;
  m.SSHPolicy = nm.SSHPolicy;
  // The field is set only when the map's flag is true; a false flag leaves it default-constructed.
  if (nm.CollectServices) m.CollectServices.Set(true);
  m.ZEZEMap = nm.ZEZEMap;
  for (const auto& [id, message] : nm.DisplayMessages) m.DisplayMessages[id] = message;
  // The map's profile keys are dropped; only the profile values go into the response list.
  for (const auto& [id, profile] : nm.UserProfiles) m.UserProfiles.push_back(profile);
  m.DomainDataPlaneAuditLogID = nm.DomainAuditLogID;
  return m;
}

util::Error NetmapCache::Write(const netmap::NetworkMap& nm) const {
  if (dir_.empty()) return util::Error::New("no profile data directory");
  // Each level is the owner's alone: the map names every peer and its keys.
  fs::path dir = util::FsPath(dir_);
  // Parents first (profile-data, then the profile's directory, then netmap-cache), so each level
  // exists before its child is created.
  for (const fs::path& level : {dir.parent_path().parent_path(), dir.parent_path(), dir}) {
    if (auto made = util::MakePrivateDir(util::PathString(level)); !made) {
      return util::Errorf("profile data directory: %w", made.error());
    }
  }
  const std::string text = util::jsoncodec::Marshal(FullMapResponse(nm));
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  // Mode 0600 makes the file owner-only, like the directories above it.
  return util::atomicfile::WriteFile(util::PathString(dir / kFileName), std::span(bytes, text.size()), 0600);
}

util::Result<std::shared_ptr<const netmap::NetworkMap>> NetmapCache::Load(
    const key::NodePrivate& node_key, const controlclient::PacketFilterCompiler& compile) const {
  if (dir_.empty()) return util::Error::New("no profile data directory");
  const std::string path = util::PathString(util::FsPath(dir_) / kFileName);
  auto text = util::atomicfile::ReadFileIfExists(path);
  // A failed read is returned as it is, while a missing file comes back as an empty value and is
  // reported as no cached map.
  if (!text) return text.error();
  if (!*text) return util::Errorf("no cached map in %s", dir_);
  auto json = util::json::Parse(**text);
  if (!json) return util::Errorf("%s: %w", path, json.error());
  lantcfg::MapResponse resp;
  if (auto err = util::jsoncodec::DecodeInto(*json, resp)) return util::Errorf("%s: %w", path, err);
  // A response without the node's own entry is rejected before the session sees it.
  if (!resp.Node) return util::Errorf("%s: no own node", path);

  CapturedMap captured;
  controlclient::MapSession session(&captured, nullptr, node_key);
  // This is set before ApplyMapResponse, the call that consumes the response and its filter rules.
  session.CompilePacketFilter = compile;
  session.ApplyMapResponse(std::move(resp));
  if (!captured.nm_) return util::Errorf("%s: no map", path);
  // The captured map is const, so a copy is made in order to set Cached.
  auto nm = std::make_shared<netmap::NetworkMap>(*captured.nm_);
  nm->Cached = true;
  return std::shared_ptr<const netmap::NetworkMap>(std::move(nm));
}

util::Error NetmapCache::Remove() const {
  // With no directory there is nothing to remove, and that counts as success.
  if (dir_.empty()) return {};
  std::error_code ec;
  // Removes the whole netmap-cache directory. The error_code overload reports failure through ec
  // instead of throwing.
  fs::remove_all(util::FsPath(dir_), ec);
  if (ec) return util::Errorf("removing %s: %s", dir_, ec.message());
  return {};
}

}  // namespace ipnlocal
