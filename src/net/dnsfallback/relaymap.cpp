// The relay maps the lookups draw on: the built-in one and the latest from
// the control server.
#include <memory>
#include <mutex>
#include <set>

#include "net/dnsfallback/dnsfallback.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/panic.h"

namespace dnsfallback {

namespace {

// The relays every installation may ask, in the control protocol's relay-map
// form. A self-hosted mesh runs no public relays, so it lists none: its
// relays are known from its control server's map.
constexpr std::string_view kBuiltinRelayMap = R"({"Regions": {}})";

const lantcfg::ZEZEMap& BuiltinRelayMap() {
  static const lantcfg::ZEZEMap map = [] {
    auto decoded = util::jsoncodec::Unmarshal<lantcfg::ZEZEMap>(kBuiltinRelayMap);
    if (!decoded) util::Panic("dnsfallback: the built-in relay map does not decode: " + decoded.error().Message());
    return *decoded;
  }();
  return map;
}

// Nodes of several loops may update and read it.
std::mutex cache_mu;
std::shared_ptr<const lantcfg::ZEZEMap> cached_map;

}  // namespace

void UpdateCache(const lantcfg::ZEZEMap& map) {
  auto copy = std::make_shared<const lantcfg::ZEZEMap>(map);
  std::lock_guard lock(cache_mu);
  cached_map = std::move(copy);
}

lantcfg::ZEZEMap MergeRelayMaps(lantcfg::ZEZEMap builtin, const lantcfg::ZEZEMap& recent) {
  for (const auto& [id, region] : recent.Regions) {
    if (!region) continue;
    auto& mine = builtin.Regions[id];
    if (!mine) {
      mine = region;
      continue;
    }
    std::set<std::string> hosts;
    for (const auto& node : mine->Nodes) hosts.insert(node.HostName);
    for (const auto& node : region->Nodes) {
      if (hosts.insert(node.HostName).second) mine->Nodes.push_back(node);
    }
  }
  return builtin;
}

lantcfg::ZEZEMap CurrentRelayMap() {
  std::shared_ptr<const lantcfg::ZEZEMap> recent;
  {
    std::lock_guard lock(cache_mu);
    recent = cached_map;
  }
  if (!recent) return BuiltinRelayMap();
  return MergeRelayMaps(BuiltinRelayMap(), *recent);
}

}  // namespace dnsfallback
