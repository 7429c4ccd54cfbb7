// What changed between two snapshots of the host's network, and whether
// sockets should be bound anew.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "net/netmon/state.h"
#include "util/errors.h"

namespace netmon {

struct ChangeDelta {
  std::shared_ptr<const State> Old;  // null for the first snapshot
  std::shared_ptr<const State> New;  // never null
  // How far the wall clock jumped (as after a sleep); zero if it did not.
  std::chrono::nanoseconds JumpDuration{0};
  std::string DefaultRouteInterface;  // the new snapshot's

  bool DefaultInterfaceChanged = false;
  bool IsLessExpensive = false;
  bool HasPACOrProxyConfigChanged = false;
  bool InterfaceIPsChanged = false;
  bool AvailableProtocolsChanged = false;
  // The default-route interface exists, is up and is not the mesh's own.
  bool DefaultInterfaceMaybeViable = false;
  bool IsInitialState = false;
  bool RebindLikelyRequired = false;

  std::string String() const;
};

// After a jump this long, sockets are bound anew even if nothing else changed.
inline constexpr std::chrono::seconds kRebindJump{600};

// The delta from `old` (null: none yet) to `now` after a wall-clock jump of
// `jump`; `forceViability` marks the default interface viable whatever it is.
util::Result<ChangeDelta> NewChangeDelta(std::shared_ptr<const State> old, std::shared_ptr<const State> now,
                                         std::chrono::nanoseconds jump, bool forceViability);

// Whether an interface that had routable addresses is gone, changed its up
// flag or changed the set of its routable prefixes, or a new interface came
// with routable addresses. Interfaces without routable addresses (link-local
// or loopback only) never count, nor does the mesh's own.
bool IsInterestingInterfaceChange(const State& old, const State& now);

}  // namespace netmon
