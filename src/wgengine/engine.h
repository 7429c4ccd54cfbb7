// The packet engine as the rest of the node sees it: the data plane that a
// network map configures (WireGuard device, TUN wrapper, magic socket,
// router and DNS) and that reports its counters back.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "lantcfg/node.h"
#include "lantcfg/types.h"
#include "types/key/node.h"
#include "util/errors.h"
#include "util/netip/netip.h"
#include "util/time.h"
#include "net/routemanager/routemanager.h"
#include "wgengine/magicsock/path_status.h"
#include "wgengine/wgcfg/wgcfg.h"

namespace filter {
class Filter;
}
namespace router {
struct Config;
}
namespace dns {
struct Config;
class Manager;
}

namespace wgengine {

// One WireGuard peer's counters.
struct PeerStatusLite {
  key::NodePublic NodeKey;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  util::Time LastHandshake;  // zero: never
};

// What the engine reports.
struct Status {
  util::Time AsOf;
  std::vector<PeerStatusLite> Peers;
  std::vector<lantcfg::Endpoint> LocalAddrs;  // the node's endpoints, as last reported
  int ZEZEs = 0;                              // relay connections held
};

// The engine's part of the status snapshot: WireGuard's counters per peer
// (when asked with peers) and the magic socket's paths.
struct StatusReport {
  std::vector<PeerStatusLite> Peers;
  magicsock::PathStatus Paths;
};

// Receives a status or the error that stood in its way.
using StatusCallback = std::function<void(const Status* status, const util::Error& err)>;

// "no changes made to Engine config": Reconfig was given what it already had.
const util::Error& ErrNoChanges();

class Engine {
 public:
  virtual ~Engine() = default;

  virtual void Close() = 0;
  // Applies the three configurations; ErrNoChanges when all equal the last ones.
  virtual util::Error Reconfig(const wgcfg::Config& config, const router::Config& router_config,
                               const dns::Config& dns_config) = 0;
  // Asks for a status to be delivered to the status callback; requests that
  // arrive while one is pending coalesce.
  virtual void RequestStatus() = 0;
  virtual void SetStatusCallback(StatusCallback callback) = 0;
  virtual void SetSelfNode(std::shared_ptr<const lantcfg::Node> self) = 0;
  // The engine's (and the magic socket's) part of the status snapshot.
  virtual StatusReport ReportStatus(bool with_peers) = 0;
  // The DNS manager that answers at the service address (its Query takes a
  // query and returns the answer); none in engines without one.
  virtual std::shared_ptr<dns::Manager> DNSManager() { return nullptr; }

  // The device's peers, configured on demand through the backend.
  virtual void SetPeerConfigFunc(wgcfg::PeerConfigFunc fn) = 0;
  virtual void SetPeerByIPPacketFunc(wgcfg::PeerByIPFunc fn) = 0;
  virtual void SyncDevicePeer(const key::NodePublic& peer) = 0;
  virtual void MarkDevicePeerForHandshake(const key::NodePublic& peer) = 0;
  // The node of the map that owns an address (for diagnostics).
  virtual void SetPeerForIPFunc(std::function<std::shared_ptr<const lantcfg::Node>(util::netip::Addr)> fn) = 0;
  // Names peers in the WireGuard log: a display name for a log name
  // ("peer(abcd…wxyz)"), or empty to keep it.
  virtual void SetWGPeerLookup(std::function<std::string(std::string_view log_name)> fn) = 0;
  // The packet filters the TUN wrapper applies.
  virtual void SetFilter(std::shared_ptr<const filter::Filter> f) = 0;
  virtual void SetJailedFilter(std::shared_ptr<const filter::Filter> f) = 0;
  virtual std::shared_ptr<const filter::Filter> GetFilter() const = 0;
  // The node's own first addresses and the table of peers that see it under
  // a masquerade address or are jailed; no table clears it.
  virtual void SetPeerRoutes(util::netip::Addr native4, util::netip::Addr native6,
                             std::shared_ptr<const routemanager::OutboundTable> table) = 0;
};

}  // namespace wgengine
