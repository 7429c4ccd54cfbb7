/*
 * Compares two snapshots of the host's network and sums up the change in a ChangeDelta whose flags
 * decide whether sockets should be bound anew. The interface check looks only at prefixes that
 * reach beyond the host and ignores the mesh's own interface. It runs in two passes: old
 * interfaces that vanished or changed, then new interfaces that arrived with routable addresses. A
 * missing old snapshot is treated as everything changed.
 */
#include "net/netmon/delta.h"

#include <algorithm>

#include "util/format.h"

namespace netmon {

namespace {

using util::netip::Prefix;

// The prefixes whose addresses reach beyond the host, sorted.
std::vector<Prefix> RoutablePrefixes(const std::vector<Prefix>& prefixes) {
  std::vector<Prefix> out;
  for (const auto& p : prefixes) {
    const auto a = p.addr();
    // A prefix is kept when its address is not link-local multicast and passes the usable check
    // for its own family.
    if (!IsLinkLocalMulticast(a) && (IsUsableV4(a) || IsUsableV6(a))) out.push_back(p);
  }
  // Sorting makes the comparison with the other snapshot independent of the order in which the
  // system listed the prefixes.
  std::sort(out.begin(), out.end());
  return out;
}

// Whether an interface with routable prefixes in `old` is gone from `now`,
// changed its up state or changed the set of those prefixes.
bool RoutableInterfaceChanged(const State& old, const State& now) {
  // Only interfaces that already had routable prefixes are checked. One that gains its first
  // routable prefix is skipped here, and it is also skipped by the appearance pass because its
  // name is already known.
  for (const auto& [name, itf] : old.Interfaces) {
    if (IsMeshInterface(name)) continue;
    const auto* prefixes = old.Prefixes(name);
    if (!prefixes) continue;
    const auto routable = RoutablePrefixes(*prefixes);
    if (routable.empty()) continue;
    auto other = now.Interfaces.find(name);
    const auto* otherPrefixes = now.Prefixes(name);
    // A vanished interface, or one with no prefix list, counts as a change.
    if (other == now.Interfaces.end() || !otherPrefixes) return true;
    if (other->second.IsUp() != itf.IsUp()) return true;
    if (RoutablePrefixes(*otherPrefixes) != routable) return true;
  }
  return false;
}

// Whether `now` has an interface unknown to `old` that has routable prefixes.
bool RoutableInterfaceAppeared(const State& old, const State& now) {
  for (const auto& [name, itf] : now.Interfaces) {
    if (IsMeshInterface(name) || old.Interfaces.contains(name)) continue;
    const auto* prefixes = now.Prefixes(name);
    if (prefixes && !RoutablePrefixes(*prefixes).empty()) return true;
  }
  return false;
}

}  // namespace

bool IsInterestingInterfaceChange(const State& old, const State& now) {
  // An interface that had no routable address before is judged by what
  // comes with its first one: a default route, or a new address family.
  return RoutableInterfaceChanged(old, now) || RoutableInterfaceAppeared(old, now);
}

util::Result<ChangeDelta> NewChangeDelta(std::shared_ptr<const State> old, std::shared_ptr<const State> now,
                                         std::chrono::nanoseconds jump, bool forceViability) {
  // A null new snapshot is the only error. A null old snapshot is allowed and marks the initial
  // state.
  if (!now) return util::Error::New("new state cannot be nil");
  ChangeDelta d;
  d.JumpDuration = jump;
  d.DefaultRouteInterface = now->DefaultRouteInterface;
  // With no earlier snapshot every change flag is raised except the default-interface flag, which
  // is set only when the new snapshot names a default-route interface.
  if (!old) {
    d.IsInitialState = true;
    d.InterfaceIPsChanged = true;
    d.HasPACOrProxyConfigChanged = true;
    d.DefaultInterfaceChanged = !now->DefaultRouteInterface.empty();
  } else {
    d.AvailableProtocolsChanged = old->HaveV4 != now->HaveV4 || old->HaveV6 != now->HaveV6;
    d.DefaultInterfaceChanged = old->DefaultRouteInterface != now->DefaultRouteInterface;
    // Only the move from expensive to not expensive is flagged. The opposite move does not count.
    d.IsLessExpensive = old->IsExpensive && !now->IsExpensive;
    d.HasPACOrProxyConfigChanged = old->PAC != now->PAC || old->HTTPProxy != now->HTTPProxy;
    d.InterfaceIPsChanged = IsInterestingInterfaceChange(*old, *now);
  }
  // Unless forced, viability stays false when the default-route name is empty or unknown.
  // Otherwise the interface must be up and must not be the mesh's own.
  if (forceViability) {
    d.DefaultInterfaceMaybeViable = true;
  } else if (auto it = now->Interfaces.find(now->DefaultRouteInterface); it != now->Interfaces.end()) {
    d.DefaultInterfaceMaybeViable = it->second.IsUp() && !IsMeshInterface(it->first);
  }
  // A wall-clock jump alone triggers a rebind only from ten minutes on. A five-minute sleep with
  // nothing else changed gives no rebind, while an eleven-minute one does.
  d.RebindLikelyRequired = d.IsInitialState || jump >= kRebindJump || d.DefaultInterfaceChanged ||
                           d.InterfaceIPsChanged || d.IsLessExpensive || d.HasPACOrProxyConfigChanged ||
                           d.AvailableProtocolsChanged;
  // The snapshots are moved in only after every comparison above has read them.
  d.Old = std::move(old);
  d.New = std::move(now);
  return d;
}

std::string ChangeDelta::String() const {
  std::string s = util::Sprintf("ChangeDelta{defaultRoute=%s", DefaultRouteInterface);
  // Only the flags that are set are written, in this fixed order, for example
  // "ChangeDelta{defaultRoute=eth0 defaultChanged rebind new=…}".
  const std::pair<const char*, bool> flags[] = {
      {"initial", IsInitialState},          {"defaultChanged", DefaultInterfaceChanged},
      {"ipsChanged", InterfaceIPsChanged},  {"protocolsChanged", AvailableProtocolsChanged},
      {"proxyChanged", HasPACOrProxyConfigChanged}, {"lessExpensive", IsLessExpensive},
      {"viable", DefaultInterfaceMaybeViable}, {"rebind", RebindLikelyRequired},
  };
  for (const auto& [name, set] : flags) {
    if (set) s += std::string(" ") + name;
  }
  if (JumpDuration.count() != 0) s += util::Sprintf(" jump=%v", JumpDuration);
  if (New) s += " new=" + New->String();
  return s + "}";
}

}  // namespace netmon
