// The backend's part of the status snapshot: the node's state, its own
// addresses and names, and everything the network map says about its peers.

#include <algorithm>

#include <boost/asio/ip/host_name.hpp>

#include "ipn/ipnlocal/local.h"
#include "net/lxaddr/lxaddr.h"
#include "types/netmap/capability.h"
#include "util/version.h"

namespace ipnlocal {

namespace {

// Leads the own node's capability list, as older readers expect.
const std::string kCapabilityDeprecationMarker = std::string(netmap::kCapabilityPrefix) + "deprecated-capability-list";

// Keeps the input order; an empty list gives an empty result.
std::vector<std::string> PrefixTexts(const std::vector<util::netip::Prefix>& prefixes) {
  std::vector<std::string> out;
  out.reserve(prefixes.size());
  for (const auto& p : prefixes) out.push_back(p.String());
  return out;
}

bool HasDefaultRoutes(const lantcfg::Node& n) {
  bool v4 = false, v6 = false;
  for (const auto& p : n.AllowedIPs) {
    if (p.bits() != 0) continue;
    if (p.addr().Is4()) v4 = true;
    if (p.addr().Is6()) v6 = true;
  }
  return v4 && v6;
}

// The peer-API base URLs of a node: its IPv4 and IPv6 mesh addresses with
// the ports it advertises.
std::vector<std::string> PeerAPIURLs(const lantcfg::Node& n) {
  std::vector<std::string> out;
  if (!n.Hostinfo) return out;
  const auto [port4, port6] = AnnouncedPeerAPIPorts(*n.Hostinfo);
  for (const auto& p : n.Addresses) {
    // Subnet prefixes carry no single address to build a URL from.
    if (!p.IsSingleIP()) continue;
    const uint16_t port = p.addr().Is4() ? port4 : port6;
    // A zero port means no URL for that family. For example, an IPv4 address with port4 of 8080
    // yields one http URL for that address and port.
    if (port != 0) out.push_back("http://" + util::netip::AddrPort(p.addr(), port).String());
  }
  return out;
}

// What the map record says of a node, as a status record.
ipnstate::PeerStatus FromNode(const lantcfg::Node& n) {
  ipnstate::PeerStatus ps;
  ps.ID = n.StableID;
  ps.NodeID = n.ID;
  ps.PublicKey = n.Key.String();
  if (n.Hostinfo) {
    ps.HostName = n.Hostinfo->Hostname;
    ps.OS = n.Hostinfo->OS;
  }
  ps.DNSName = n.Name;
  ps.UserID = n.User;
  ps.AltSharerUserID = n.Sharer;
  for (const auto& p : n.Addresses)
    if (p.IsSingleIP() && lxaddr::IsMeshIP(p.addr())) ps.LanternixIPs.push_back(p.addr());
  // With no AllowedIPs, the node's own addresses are reported in their place.
  ps.AllowedIPs = PrefixTexts(n.AllowedIPs.empty() ? n.Addresses : n.AllowedIPs);
  ps.Tags = n.Tags;
  ps.PrimaryRoutes = PrefixTexts(n.PrimaryRoutes);
  ps.Created = n.Created;
  if (n.LastSeen) ps.LastSeen = *n.LastSeen;
  // An unknown online state is reported as offline.
  ps.Online = n.Online.value_or(false);
  ps.ExitNodeOption = HasDefaultRoutes(n);
  ps.PeerAPIURL = PeerAPIURLs(n);
  ps.ShareeNode = n.Hostinfo && n.Hostinfo->ShareeNode;
  // Records from the map set this flag, while engine records set InEngine or InMagicSock; Merge
  // ORs the flags, so one entry can carry all three.
  ps.InNetworkMap = true;
  ps.Expired = n.Expired;
  // A zero expiry leaves KeyExpiry unset; any other expiry is cut to whole seconds.
  if (!n.KeyExpiry.IsZero()) ps.KeyExpiry = n.KeyExpiry.Truncate(std::chrono::seconds(1));
  return ps;
}

// The engine's part: WireGuard's counters, then the magic socket's paths.
void AddEngineStatus(ipnstate::StatusBuilder& sb, const wgengine::StatusReport& report) {
  // Each entry is keyed by node key, so the later map record for the same peer merges into it
  // rather than making a second entry.
  for (const auto& p : report.Peers) {
    ipnstate::PeerStatus ps;
    ps.RxBytes = p.RxBytes;
    ps.TxBytes = p.TxBytes;
    ps.LastHandshake = p.LastHandshake;
    ps.InEngine = true;
    sb.AddPeer(p.NodeKey, ps);
  }
  // Self has no key entry, so the paths go straight onto Self; UpdateStatus carries these two
  // fields over when it replaces Self.
  sb.MutateSelfStatus([&](ipnstate::PeerStatus& self) {
    self.Addrs = report.Paths.Addrs;
    self.Relay = report.Paths.Relay;
  });
  for (const auto& path : report.Paths.Peers) {
    ipnstate::PeerStatus ps;
    ps.InMagicSock = true;
    ps.Relay = path.Relay;
    ps.CurAddr = path.CurAddr;
    ps.PeerRelay = path.PeerRelay;
    ps.LastWrite = path.LastWrite;
    ps.Active = path.Active;
    sb.AddPeer(path.NodeKey, ps);
  }
}

}  // namespace

ipnstate::Status LocalBackend::Status(bool with_peers) {
  ipnstate::StatusBuilder sb(with_peers, opts_.Logf);
  // The engine contributes first, because UpdateStatus rebuilds Self and keeps only the Addrs and
  // Relay already placed there.
  if (engine_) AddEngineStatus(sb, engine_->ReportStatus(with_peers));
  UpdateStatus(sb);
  return sb.Take();
}

void LocalBackend::UpdateStatus(ipnstate::StatusBuilder& sb) {
  const ipn::Prefs& prefs = pm_->CurrentPrefs();
  // Counts as online only while a control client exists and is polling the map.
  const bool online = cc_ && cc_->in_map_poll();
  sb.MutateStatus([&](ipnstate::Status& s) {
    s.Version = util::kVersion;
    s.TUN = false;
    s.BackendState = ipn::ToString(state_);
    s.AuthURL = auth_url_;
    s.HaveNodeKey = prefs.Config && !prefs.Config->PrivateNodeKey.IsZero();
    if (nm_) {
      s.CertDomains = nm_->DNS.CertDomains;
      s.MeshDNSSuffix = nm_->MeshDNSSuffix();
      ipnstate::LantnetStatus lant;
      lant.Name = nm_->Domain;
      lant.StableID = nm_->SelfNode.StableLantnetID;
      lant.MeshDNSSuffix = s.MeshDNSSuffix;
      lant.MeshDNSEnabled = nm_->DNS.Proxied;
      s.CurrentLantnet = lant;
      // This warning is added only when route acceptance is off and some peer advertises routes.
      if (!prefs.RouteAll && AnyPeersAdvertiseRoutes(*nm_))
        s.Health.push_back("Some peers are advertising routes but --accept-routes is false");
      // If no peer has the chosen ID, ExitNodeStatus stays unset.
      if (!prefs.ExitNodeID.empty()) {
        for (const auto& p : nm_->Peers) {
          if (p->StableID != prefs.ExitNodeID) continue;
          ipnstate::ExitNodeStatus es;
          es.ID = p->StableID;
          es.Online = p->Online.value_or(false);
          es.LanternixIPs = PrefixTexts(p->Addresses);
          s.ExitNodeStatus = es;
        }
      }
    }
  });
  if (nm_) {
    for (const auto& p : nm_->SelfNode.Addresses)
      if (p.IsSingleIP()) sb.AddLanternixIP(p.addr());
  }

  sb.MutateSelfStatus([&](ipnstate::PeerStatus& self) {
    if (nm_) {
      ipnstate::PeerStatus mine = FromNode(nm_->SelfNode);
      // Without these moves, the engine's endpoints and relay would be lost when Self is replaced
      // by the map's record.
      mine.Addrs = std::move(self.Addrs);
      mine.Relay = std::move(self.Relay);
      self = std::move(mine);
      std::vector<std::string> caps;
      // Takes the union of the list and the CapMap keys, then sorts and dedups it with the marker
      // put first. For example, {b, a} plus key a gives [marker, a, b].
      for (const auto& c : nm_->SelfNode.Capabilities) caps.push_back(c);
      for (const auto& [c, _] : nm_->SelfNode.CapMap) caps.push_back(c);
      std::sort(caps.begin(), caps.end());
      caps.erase(std::unique(caps.begin(), caps.end()), caps.end());
      caps.insert(caps.begin(), kCapabilityDeprecationMarker);
      self.Capabilities = std::move(caps);
      self.CapMap = nm_->SelfNode.CapMap;
    } else {
      boost::system::error_code ec;
      // The error-code form keeps a failed lookup from throwing.
      self.HostName = boost::asio::ip::host_name(ec);
    }
    // These two fields are set after the swap, so they override what FromNode put there.
    self.OS = opts_.OS;
    self.Online = online;
  });
  if (nm_) {
    // The own user is added even when peers are not wanted.
    auto it = nm_->UserProfiles.find(nm_->SelfNode.User);
    if (it != nm_->UserProfiles.end()) sb.AddUser(it->first, it->second);
  }

  // User profiles and peers are added only when the builder wants peers and a map exists.
  if (!sb.WantPeers() || !nm_) return;
  for (const auto& [id, profile] : nm_->UserProfiles) sb.AddUser(id, profile);
  for (const auto& p : nm_->Peers) {
    ipnstate::PeerStatus ps = FromNode(*p);
    ps.ExitNode = !prefs.ExitNodeID.empty() && p->StableID == prefs.ExitNodeID;
    sb.AddPeer(p->Key, ps);
  }
}

}  // namespace ipnlocal
