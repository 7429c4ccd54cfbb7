// The preferences of one login profile, stored as JSON under the profile's
// state key, with the persisted identity embedded as "Config".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "lantcfg/types.h"
#include "types/opt/bool.h"
#include "types/persist/persist.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/netip/netip.h"

namespace ipn {

// A tri-state as the preferences store it: true, false or null in JSON.
struct PrefsBool : opt::Bool {
  using opt::Bool::Bool;
  PrefsBool() = default;
  PrefsBool(opt::Bool b) : opt::Bool(b) {}  // NOLINT(implicit)
};
void JsonEncode(util::json::Writer& w, const PrefsBool& b);
util::Error JsonDecode(const boost::json::value& j, PrefsBool& b);

struct AutoUpdatePrefs {
  bool Check = false;
  PrefsBool Apply;
  friend bool operator==(const AutoUpdatePrefs&, const AutoUpdatePrefs&) = default;
};
BOOST_DESCRIBE_STRUCT(AutoUpdatePrefs, (), (Check, Apply))

struct AppConnectorPrefs {
  bool Advertise = false;
  friend bool operator==(const AppConnectorPrefs&, const AppConnectorPrefs&) = default;
};
BOOST_DESCRIBE_STRUCT(AppConnectorPrefs, (), (Advertise))

struct Prefs {
  std::string ControlURL;  // empty: the default control server
  bool RouteAll = false;
  lantcfg::StableNodeID ExitNodeID;
  util::netip::Addr ExitNodeIP;
  std::string AutoExitNode;
  lantcfg::StableNodeID InternalExitNodePrior;
  bool ExitNodeAllowLANAccess = false;
  bool CorpDNS = false;
  bool RunSSH = false;
  bool RunWebClient = false;
  bool WantRunning = false;
  bool LoggedOut = false;
  bool ShieldsUp = false;
  std::vector<std::string> AdvertiseTags;
  std::string Hostname;
  bool NotepadURLs = false;
  bool ForceDaemon = false;
  bool Egg = false;
  std::vector<util::netip::Prefix> AdvertiseRoutes;
  std::vector<std::string> AdvertiseServices;
  PrefsBool Sync;  // false pauses the control client
  bool NoSNAT = false;
  PrefsBool NoStatefulFiltering;
  int NetfilterMode = 0;
  std::string OperatorUser;
  std::string ProfileName;
  AutoUpdatePrefs AutoUpdate;
  AppConnectorPrefs AppConnector;
  bool PostureChecking = false;
  std::string NetfilterKind;
  util::jsoncodec::RawMessage RemoteConfig;  // reserved; kept as stored
  std::vector<util::jsoncodec::RawMessage> DriveShares;
  std::optional<uint16_t> RelayServerPort;
  std::vector<util::netip::AddrPort> RelayServerStaticEndpoints;
  std::optional<persist::Persist> Config;

  friend bool operator==(const Prefs&, const Prefs&) = default;

  // A copy without node keys, network-lock key or attestation key, for
  // anything that leaves the backend.
  Prefs WithoutPrivateKeys() const;
  // The stored form: the JSON record with one tab per level.
  std::string ToStoredJSON() const;
  // A summary for logs; it never contains a private key.
  std::string String() const;
};
BOOST_DESCRIBE_STRUCT(Prefs, (),
                      (ControlURL, RouteAll, ExitNodeID, ExitNodeIP, AutoExitNode, InternalExitNodePrior,
                       ExitNodeAllowLANAccess, CorpDNS, RunSSH, RunWebClient, WantRunning, LoggedOut, ShieldsUp,
                       AdvertiseTags, Hostname, NotepadURLs, ForceDaemon, Egg, AdvertiseRoutes, AdvertiseServices,
                       Sync, NoSNAT, NoStatefulFiltering, NetfilterMode, OperatorUser, ProfileName, AutoUpdate,
                       AppConnector, PostureChecking, NetfilterKind, RemoteConfig, DriveShares, RelayServerPort,
                       RelayServerStaticEndpoints, Config))
constexpr auto JsonOptions(const Prefs*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitEmpty("AutoExitNode"), OmitEmpty("ForceDaemon"), OmitEmpty("Egg"),
                 OmitEmpty("NoStatefulFiltering"), OmitEmpty("OperatorUser"), OmitEmpty("ProfileName"),
                 OmitEmpty("RelayServerPort"), OmitEmpty("RelayServerStaticEndpoints"));
}

// The preferences of a new profile.
Prefs NewPrefs();

// The default firewall mode of new preferences.
inline constexpr int kNetfilterOn = 2;

}  // namespace ipn
