// The map request and the stream of map responses, with the small records
// that ride inside a response.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lantcfg/dns.h"
#include "lantcfg/filter.h"
#include "lantcfg/hostinfo.h"
#include "lantcfg/node.h"
#include "lantcfg/register.h"
#include "lantcfg/types.h"
#include "lantcfg/zezemap.h"
#include "types/key/disco.h"
#include "types/key/hardware_attestation.h"
#include "types/key/node.h"
#include "types/opt/bool.h"
#include "util/time.h"

namespace lantcfg {

struct MapRequest {
  CapabilityVersion Version = kCurrentCapabilityVersion;
  std::string Compress;  // "zstd"
  bool KeepAlive = false;
  key::NodePublic NodeKey;
  key::DiscoPublic DiscoKey;
  key::HardwareAttestationPublic HardwareAttestationKey;
  std::vector<uint8_t> HardwareAttestationKeySignature;
  util::Time HardwareAttestationKeySignatureTimestamp;
  bool Stream = false;  // true for the long poll, false for a one-shot update
  std::optional<lantcfg::Hostinfo> Hostinfo;
  std::string MapSessionHandle;
  int64_t MapSessionSeq = 0;
  std::vector<netip::AddrPort> Endpoints;   // in the order found
  std::vector<EndpointType> EndpointTypes;  // one per endpoint
  std::string LKAHead;
  bool ReadOnly = false;
  bool OmitPeers = false;
  std::vector<std::string> DebugFlags;
  std::string ConnectionHandleForTest;
  friend bool operator==(const MapRequest&, const MapRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(MapRequest, (),
                      (Version, Compress, KeepAlive, NodeKey, DiscoKey, HardwareAttestationKey,
                       HardwareAttestationKeySignature, HardwareAttestationKeySignatureTimestamp, Stream, Hostinfo,
                       MapSessionHandle, MapSessionSeq, Endpoints, EndpointTypes, LKAHead, ReadOnly, OmitPeers,
                       DebugFlags, ConnectionHandleForTest))
constexpr auto JsonOptions(const MapRequest*) {
  using namespace util::jsoncodec;
  return Options(Omit::Zero, Always("Version"), Always("NodeKey"), Always("DiscoKey"), Always("Hostinfo"),
                 OmitEmpty("HardwareAttestationKeySignature"), OmitEmpty("Endpoints"), OmitEmpty("EndpointTypes"),
                 OmitEmpty("DebugFlags"));
}

// A patch to one known peer; an absent field leaves that part unchanged.
struct PeerChange {
  lantcfg::NodeID NodeID = 0;
  ZEZERegionID ZEZERegion = 0;
  CapabilityVersion Cap = 0;
  NodeCapMap CapMap;  // replaced whole
  std::vector<netip::AddrPort> Endpoints;  // replaced whole
  key::NodePublic Key;
  MarshaledSignature KeySignature;
  key::DiscoPublic DiscoKey;
  std::optional<bool> Online;  // an explicit false sets the peer offline
  std::optional<util::Time> LastSeen;
  std::optional<util::Time> KeyExpiry;
  friend bool operator==(const PeerChange&, const PeerChange&) = default;
};
BOOST_DESCRIBE_STRUCT(PeerChange, (),
                      (NodeID, ZEZERegion, Cap, CapMap, Endpoints, Key, KeySignature, DiscoKey, Online, LastSeen,
                       KeyExpiry))
constexpr auto JsonOptions(const PeerChange*) {
  using namespace util::jsoncodec;
  return Options(Omit::Zero, Always("NodeID"), OmitEmpty("CapMap"), OmitEmpty("Endpoints"),
                 OmitEmpty("KeySignature"));
}

struct PingRequest {
  std::string URL;
  bool URLIsNoise = false;  // fetch the URL over the control connection
  bool Log = false;
  // "": a plain reachability check; "c2n": a control-to-node request;
  // otherwise a comma-separated list of "ICMP", "LXMP", "peerapi", "disco".
  std::string Types;
  netip::Addr IP;
  std::vector<uint8_t> Payload;
  friend bool operator==(const PingRequest&, const PingRequest&) = default;
};
BOOST_DESCRIBE_STRUCT(PingRequest, (), (URL, URLIsNoise, Log, Types, IP, Payload))
constexpr auto JsonOptions(const PingRequest*) {
  using namespace util::jsoncodec;
  return Options(Omit::Zero, Always("URL"), OmitEmpty("Payload"));
}

// Posted back for typed pings.
struct PingResponse {
  std::string Type;
  std::string IP;
  std::string NodeIP;
  std::string NodeName;
  std::string Err;
  double LatencySeconds = 0;
  std::string Endpoint;
  std::string PeerRelay;
  lantcfg::ZEZERegionID ZEZERegionID = 0;
  std::string ZEZERegionCode;
  uint16_t PeerAPIPort = 0;
  bool IsLocalIP = false;
  friend bool operator==(const PingResponse&, const PingResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(PingResponse, (),
                      (Type, IP, NodeIP, NodeName, Err, LatencySeconds, Endpoint, PeerRelay, ZEZERegionID,
                       ZEZERegionCode, PeerAPIPort, IsLocalIP))
constexpr auto JsonOptions(const PingResponse*) {
  using namespace util::jsoncodec;
  return Options(Omit::Empty, Always("Type"));
}

struct Debug {
  double SleepSeconds = 0;
  bool DisableLogLant = false;
  std::optional<int> Exit;  // present: exit the process with this status
  friend bool operator==(const Debug&, const Debug&) = default;
};
BOOST_DESCRIBE_STRUCT(Debug, (), (SleepSeconds, DisableLogLant, Exit))
constexpr auto JsonOptions(const Debug*) { return util::jsoncodec::Options(util::jsoncodec::Omit::Empty); }

struct ControlIPCandidate {
  netip::Addr IP;
  std::string ACEHost;
  double DialStartDelaySec = 0;
  double DialTimeoutSec = 0;
  int Priority = 0;
  friend bool operator==(const ControlIPCandidate&, const ControlIPCandidate&) = default;
};
BOOST_DESCRIBE_STRUCT(ControlIPCandidate, (), (IP, ACEHost, DialStartDelaySec, DialTimeoutSec, Priority))
constexpr auto JsonOptions(const ControlIPCandidate*) {
  using namespace util::jsoncodec;
  return Options(Omit::Empty, OmitZero("IP"));
}

// How to dial the control server next time.
struct ControlDialPlan {
  std::vector<ControlIPCandidate> Candidates;
  friend bool operator==(const ControlDialPlan&, const ControlDialPlan&) = default;
};
BOOST_DESCRIBE_STRUCT(ControlDialPlan, (), (Candidates))

struct ClientVersion {
  bool RunningLatest = false;
  std::string LatestVersion;
  bool UrgentSecurityUpdate = false;
  bool Notify = false;
  std::string NotifyURL;
  std::string NotifyText;
  friend bool operator==(const ClientVersion&, const ClientVersion&) = default;
};
BOOST_DESCRIBE_STRUCT(ClientVersion, (),
                      (RunningLatest, LatestVersion, UrgentSecurityUpdate, Notify, NotifyURL, NotifyText))
constexpr auto JsonOptions(const ClientVersion*) { return util::jsoncodec::Options(util::jsoncodec::Omit::Empty); }

struct DisplayMessageAction {
  std::string URL;
  std::string Label;
  friend bool operator==(const DisplayMessageAction&, const DisplayMessageAction&) = default;
};
BOOST_DESCRIBE_STRUCT(DisplayMessageAction, (), (URL, Label))

struct DisplayMessage {
  std::string Title;
  std::string Text;
  std::string Severity;
  bool ImpactsConnectivity = false;
  std::optional<DisplayMessageAction> PrimaryAction;
  friend bool operator==(const DisplayMessage&, const DisplayMessage&) = default;
};
BOOST_DESCRIBE_STRUCT(DisplayMessage, (), (Title, Text, Severity, ImpactsConnectivity, PrimaryAction))
constexpr auto JsonOptions(const DisplayMessage*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitEmpty("ImpactsConnectivity"), OmitEmpty("PrimaryAction"));
}

// Network-lock state.
struct LKAInfo {
  std::string Head;
  bool Disabled = false;
  friend bool operator==(const LKAInfo&, const LKAInfo&) = default;
};
BOOST_DESCRIBE_STRUCT(LKAInfo, (), (Head, Disabled))
constexpr auto JsonOptions(const LKAInfo*) { return util::jsoncodec::Options(util::jsoncodec::Omit::Empty); }

// One message of the map stream. Every field is left out when empty; how each
// changes the session is up to the map session.
struct MapResponse {
  std::string MapSessionHandle;
  int64_t Seq = 0;
  bool KeepAlive = false;  // only keeps the stream alive
  std::optional<lantcfg::PingRequest> PingRequest;
  std::string PopBrowserURL;
  std::optional<lantcfg::Node> Node;
  std::optional<lantcfg::ZEZEMap> ZEZEMap;
  std::vector<lantcfg::Node> Peers;  // non-empty: the complete peer list
  std::vector<lantcfg::Node> PeersChanged;
  std::vector<NodeID> PeersRemoved;
  std::vector<PeerChange> PeersChangedPatch;
  std::map<NodeID, bool> PeerSeenChange;  // true: seen now; false: clear last-seen
  std::map<NodeID, bool> OnlineChange;
  std::optional<lantcfg::DNSConfig> DNSConfig;
  std::string Domain;
  opt::Bool CollectServices;
  std::optional<std::vector<FilterRule>> PacketFilter;  // present and empty: no rules
  // Named rule sets; an absent (null) value removes a set, and "*" with a null
  // value clears all sets first.
  std::map<std::string, std::optional<std::vector<FilterRule>>> PacketFilters;
  std::vector<UserProfile> UserProfiles;
  std::optional<std::vector<std::string>> Health;  // present and empty: no messages
  // A null value removes a message; "*" with a null value clears all first.
  std::map<std::string, std::optional<DisplayMessage>> DisplayMessages;
  std::optional<RawMessage> SSHPolicy;  // carried, not interpreted
  util::Time ControlTime;
  std::optional<lantcfg::LKAInfo> LKAInfo;
  std::string DomainDataPlaneAuditLogID;
  std::optional<lantcfg::Debug> Debug;
  std::optional<lantcfg::ControlDialPlan> ControlDialPlan;
  std::optional<lantcfg::ClientVersion> ClientVersion;
  opt::Bool DeprecatedDefaultAutoUpdate;
  friend bool operator==(const MapResponse&, const MapResponse&) = default;
};
BOOST_DESCRIBE_STRUCT(MapResponse, (),
                      (MapSessionHandle, Seq, KeepAlive, PingRequest, PopBrowserURL, Node, ZEZEMap, Peers,
                       PeersChanged, PeersRemoved, PeersChangedPatch, PeerSeenChange, OnlineChange, DNSConfig, Domain,
                       CollectServices, PacketFilter, PacketFilters, UserProfiles, Health, DisplayMessages, SSHPolicy,
                       ControlTime, LKAInfo, DomainDataPlaneAuditLogID, Debug, ControlDialPlan, ClientVersion,
                       DeprecatedDefaultAutoUpdate))
constexpr auto JsonOptions(const MapResponse*) {
  using namespace util::jsoncodec;
  // A zero time counts as empty here, so a message without a clock leaves it out.
  return Options(Omit::Empty, Key("DeprecatedDefaultAutoUpdate", "DefaultAutoUpdate", Omit::Empty),
                 OmitZero("ControlTime"));
}

}  // namespace lantcfg
