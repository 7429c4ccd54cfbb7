// The status snapshot: what the node is and whom it sees. The backend, the
// engine and the magic socket each fill their part; the front end reads it
// for its "up" and "peers" events and to resolve peer names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "lantcfg/register.h"
#include "types/key/node.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/logger.h"
#include "util/netip/netip.h"
#include "util/time.h"

namespace ipnstate {

using Addr = util::netip::Addr;

// One node as the status shows it: a peer, or this node itself (Self).
struct PeerStatus {
  std::string ID;         // stable node ID
  int64_t NodeID = 0;
  std::string PublicKey;  // node public key in its text form; also the key of Status::Peer
  std::string HostName;
  std::string DNSName;    // full DNS name with its trailing "."
  std::string OS;
  int64_t UserID = 0;
  int64_t AltSharerUserID = 0;

  std::vector<Addr> LanternixIPs;     // single-host addresses in the mesh ranges, in map order
  std::vector<std::string> AllowedIPs;  // prefixes in text form
  std::vector<std::string> Tags;
  std::vector<std::string> PrimaryRoutes;

  std::vector<std::string> Addrs;  // Self only: this node's local endpoints, "host:port"
  std::string CurAddr;             // direct UDP path in use, "host:port"; empty when relayed
  std::string Relay;               // relay region code
  std::string PeerRelay;           // "address:port:vni:N" when another peer relays

  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
  util::Time Created;
  util::Time LastWrite;
  util::Time LastSeen;
  util::Time LastHandshake;

  bool Online = false;
  bool ExitNode = false;
  bool ExitNodeOption = false;
  bool Active = false;

  std::vector<std::string> PeerAPIURL;
  int64_t LantdropTarget = 0;
  std::string NoFileSharingReason;

  std::vector<std::string> Capabilities;
  std::map<std::string, std::vector<util::jsoncodec::RawMessage>> CapMap;
  std::vector<std::string> SSHHostKeys;  // JSON member "sshHostKeys"
  bool ShareeNode = false;

  bool InNetworkMap = false;
  bool InMagicSock = false;
  bool InEngine = false;

  bool Expired = false;
  std::optional<util::Time> KeyExpiry;
};
BOOST_DESCRIBE_STRUCT(PeerStatus, (),
                      (ID, NodeID, PublicKey, HostName, DNSName, OS, UserID, AltSharerUserID, LanternixIPs,
                       AllowedIPs, Tags, PrimaryRoutes, Addrs, CurAddr, Relay, PeerRelay, RxBytes, TxBytes, Created,
                       LastWrite, LastSeen, LastHandshake, Online, ExitNode, ExitNodeOption, Active, PeerAPIURL,
                       LantdropTarget, NoFileSharingReason, Capabilities, CapMap, SSHHostKeys, ShareeNode,
                       InNetworkMap, InMagicSock, InEngine, Expired, KeyExpiry))
constexpr auto JsonOptions(const PeerStatus*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitEmpty("AltSharerUserID"), OmitEmpty("AllowedIPs"), OmitEmpty("Tags"),
                 OmitEmpty("PrimaryRoutes"), OmitEmpty("Capabilities"), OmitEmpty("CapMap"),
                 Key("SSHHostKeys", "sshHostKeys", Omit::Empty), OmitEmpty("ShareeNode"), OmitEmpty("Expired"),
                 OmitEmpty("KeyExpiry"));
}

struct ExitNodeStatus {
  std::string ID;
  bool Online = false;
  std::vector<std::string> LanternixIPs;  // prefixes in text form
};
BOOST_DESCRIBE_STRUCT(ExitNodeStatus, (), (ID, Online, LanternixIPs))

// The mesh this node belongs to, present once a network map exists.
struct LantnetStatus {
  std::string Name;
  std::string StableID;
  std::string MeshDNSSuffix;
  bool MeshDNSEnabled = false;
};
BOOST_DESCRIBE_STRUCT(LantnetStatus, (), (Name, StableID, MeshDNSSuffix, MeshDNSEnabled))

struct Status {
  std::string Version;
  bool TUN = false;
  std::string BackendState;
  bool HaveNodeKey = false;
  std::string AuthURL;
  std::vector<Addr> LanternixIPs;
  PeerStatus Self;
  std::optional<::ipnstate::ExitNodeStatus> ExitNodeStatus;
  std::vector<std::string> Health;
  std::string MeshDNSSuffix;
  std::optional<LantnetStatus> CurrentLantnet;
  std::vector<std::string> CertDomains;
  // Node public key text -> peer; absent when the status was asked for without peers.
  std::optional<std::map<std::string, PeerStatus>> Peer;
  // User ID -> profile: the own user, and with peers every user of the map.
  std::map<int64_t, lantcfg::UserProfile> User;
};
BOOST_DESCRIBE_STRUCT(Status, (),
                      (Version, TUN, BackendState, HaveNodeKey, AuthURL, LanternixIPs, Self, ExitNodeStatus, Health,
                       MeshDNSSuffix, CurrentLantnet, CertDomains, Peer, User))
constexpr auto JsonOptions(const Status*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitEmpty("HaveNodeKey"), OmitEmpty("ExitNodeStatus"));
}

// Collects the contributions of the engine, the magic socket and the
// backend into one status. A later record for a peer fills in what an
// earlier one left empty and overrides what it set; a true flag stays true.
class StatusBuilder {
 public:
  StatusBuilder(bool want_peers, util::Logf logf = {}) : want_peers_(want_peers), logf_(std::move(logf)) {}
  bool WantPeers() const { return want_peers_; }

  void AddPeer(const key::NodePublic& peer, const PeerStatus& status);
  void AddUser(int64_t id, const lantcfg::UserProfile& profile);
  void AddLanternixIP(const Addr& ip);
  // Lets a contributor edit the status (or its own node) directly.
  void MutateStatus(const std::function<void(Status&)>& fn);
  void MutateSelfStatus(const std::function<void(PeerStatus&)>& fn);

  // Locks the builder and returns the status; later additions are refused.
  Status Take();

 private:
  bool Locked(const char* what);
  bool want_peers_;
  util::Logf logf_;
  bool locked_ = false;
  Status status_;
};

// The status as the local API answers it: one tab per indentation level.
std::string MarshalStatus(const Status& status);
util::Result<Status> ParseStatus(std::string_view json);

// The peers of a status, in key order; empty without peers.
std::vector<const PeerStatus*> Peers(const Status& status);

}  // namespace ipnstate
