/*
 * Builds the "peers" event. peerList turns each peer of a status into a peerInfo, sorted by name.
 * encodePeerList writes the list as a JSON array, or null when it is empty. PeerListWatch compares
 * each new encoding with the last one emitted, so that only changes are reported.
 */
#include "net-helper/peers.h"

#include <algorithm>

#include "util/json.h"

namespace nethelper {

std::string trimTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

std::vector<std::string> addrTexts(const std::vector<ipnstate::Addr>& addrs) {
  std::vector<std::string> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

std::vector<peerInfo> peerList(const ipnstate::Status& status) {
  std::vector<peerInfo> out;
  for (const auto* p : ipnstate::Peers(status)) {
    // A peer counts as direct when it has a current address; relay is copied as it stands.
    out.push_back({p->HostName, trimTrailingDot(p->DNSName), addrTexts(p->LanternixIPs), p->OS, p->Online,
                   !p->CurAddr.empty(), p->Relay});
  }
  // Sorting makes the encoding independent of the status's peer order, so Update reports only real
  // changes.
  std::sort(out.begin(), out.end(), [](const peerInfo& a, const peerInfo& b) { return a.name < b.name; });
  return out;
}

std::string encodePeerList(const std::vector<peerInfo>& peers) {
  if (peers.empty()) return "null";
  util::json::Writer w;
  w.BeginArray();
  for (const auto& p : peers) {
    w.BeginObject().Key("name").String(p.name).Key("dns").String(p.dns).Key("ips").BeginArray();
    for (const auto& ip : p.ips) w.String(ip);
    w.EndArray().Key("os").String(p.os).Key("online").Bool(p.online).Key("direct").Bool(p.direct);
    if (!p.relay.empty()) w.Key("relay").String(p.relay);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

std::optional<std::string> PeerListWatch::Update(const ipnstate::Status& status) {
  std::string encoded = encodePeerList(peerList(status));
  // The first call always reports, even when the list is "null".
  if (last_ && *last_ == encoded) return std::nullopt;
  last_ = encoded;
  return encoded;
}

}  // namespace nethelper
