// The router: the component that would install the node's addresses and
// routes in the operating system. This program changes nothing in the host's
// network configuration, so the engine holds a router that does nothing; the
// configuration it is given still records what the mesh wants routed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace router {

struct Config {
  std::vector<util::netip::Prefix> LocalAddrs;   // the node's own mesh addresses
  std::vector<util::netip::Prefix> Routes;       // sent into the mesh
  std::vector<util::netip::Prefix> LocalRoutes;  // kept outside the mesh even when Routes covers them
  int NewMTU = 0;
  std::vector<util::netip::Prefix> SubnetRoutes;  // the routes this node advertises
  bool SNATSubnetRoutes = false;
  bool StatefulFiltering = false;
  int NetfilterMode = 0;
  std::string NetfilterKind;
  bool RemoveCGNATDropRule = false;

  friend bool operator==(const Config&, const Config&) = default;
  // Whether every field has its zero value (the "clear everything" config).
  bool IsZero() const { return *this == Config{}; }
  // A one-line summary for logs.
  std::string String() const;
};

// Both absent, or both present and equal.
bool Equal(const Config* a, const Config* b);

class Router {
 public:
  virtual ~Router() = default;
  // Brings the router up.
  virtual util::Error Up() = 0;
  // Applies `cfg`; null clears every setting.
  virtual util::Error Set(const Config* cfg) = 0;
  // Removes what the router installed and releases it.
  virtual util::Error Close() = 0;
};

// A router that installs nothing and always succeeds.
std::unique_ptr<Router> NewNoop(util::Logf logf);

}  // namespace router
