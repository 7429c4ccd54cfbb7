// Notifications: what the backend tells its watchers (state changes,
// preferences, login URLs, engine counters, map changes, errors), and the
// option bits with which a watcher says what it wants.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipn/state.h"

namespace lantcfg {
struct Node;
struct PeerChange;
}
namespace ipnstate {
struct Status;
}

namespace ipn {

// Bits of a watch's option mask.
using NotifyWatchOpt = uint64_t;
inline constexpr NotifyWatchOpt NotifyWatchEngineUpdates = 1 << 0;
inline constexpr NotifyWatchOpt NotifyInitialState = 1 << 1;
inline constexpr NotifyWatchOpt NotifyInitialPrefs = 1 << 2;
inline constexpr NotifyWatchOpt NotifyInitialNetMap = 1 << 3;  // refused
inline constexpr NotifyWatchOpt NotifyNoPrivateKeys = 1 << 4;  // keys are removed anyway
inline constexpr NotifyWatchOpt NotifyInitialDriveShares = 1 << 5;
inline constexpr NotifyWatchOpt NotifyInitialOutgoingFiles = 1 << 6;
inline constexpr NotifyWatchOpt NotifyInitialHealthState = 1 << 7;
inline constexpr NotifyWatchOpt NotifyRateLimit = 1 << 8;  // refused
inline constexpr NotifyWatchOpt NotifyHealthActions = 1 << 9;
inline constexpr NotifyWatchOpt NotifyInitialSuggestedExitNode = 1 << 10;
inline constexpr NotifyWatchOpt NotifyInitialClientVersion = 1 << 11;
inline constexpr NotifyWatchOpt NotifyPeerChanges = 1 << 12;
inline constexpr NotifyWatchOpt NotifyNoNetMap = 1 << 13;
inline constexpr NotifyWatchOpt NotifyInitialStatus = 1 << 14;
inline constexpr NotifyWatchOpt NotifyPeerPatches = 1 << 15;
inline constexpr NotifyWatchOpt NotifyInProcessNoDisconnect = 1 << 16;
inline constexpr NotifyWatchOpt NotifySysPolicyChanges = 1 << 17;
inline constexpr NotifyWatchOpt NotifyPeerWireGuardState = 1 << 18;

// The bits that ask for a first notification describing the present.
inline constexpr NotifyWatchOpt NotifyInitialBits = NotifyInitialState | NotifyInitialPrefs |
                                                    NotifyInitialDriveShares | NotifyInitialSuggestedExitNode |
                                                    NotifyInitialClientVersion | NotifyInitialStatus |
                                                    NotifySysPolicyChanges | NotifyPeerWireGuardState;

// Why a watch with these options is refused; empty when it is not.
std::string_view NotifyWatchOptRefusal(NotifyWatchOpt mask);

// The engine's counters as the backend last computed them.
struct EngineStatus {
  int64_t RBytes = 0;
  int64_t WBytes = 0;
  int NumLive = 0;    // peers that ever completed a WireGuard handshake
  int LiveZEZEs = 0;  // live relay connections
  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};

// A notification; every field is optional. Records of other packages are
// shared and read-only, so copying a notification for each watcher is cheap.
struct Prefs;

struct Notify {
  std::string Version;
  std::string SessionID;  // the watch's ID, first notification only
  std::optional<std::string> ErrMessage;
  bool LoginFinished = false;
  std::optional<ipn::State> State;
  std::shared_ptr<const ipn::Prefs> Prefs;  // published without private keys
  std::shared_ptr<const lantcfg::Node> SelfChange;
  std::shared_ptr<const ipnstate::Status> InitialStatus;
  // Peer changes since the previous map, for watchers that asked for them.
  std::vector<std::shared_ptr<const lantcfg::PeerChange>> PeerChangedPatch;
  std::vector<std::shared_ptr<const lantcfg::Node>> PeersChanged;
  std::vector<int64_t> PeersRemoved;  // node IDs
  std::optional<ipn::EngineStatus> Engine;
  std::optional<std::string> BrowseToURL;

  // Whether it carries anything beyond the version and session.
  bool HasContent() const;
  // A short summary for logs, naming the fields it carries.
  std::string String() const;
};

}  // namespace ipn
