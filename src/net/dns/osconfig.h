// The operating system's side of DNS: what the host's resolver settings
// would become. This program never changes them; the engine holds a
// configurator that does nothing.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace dns {

struct OSConfig {
  std::vector<util::netip::Addr> Nameservers;
  std::vector<std::string> SearchDomains;  // fully qualified
  std::vector<std::string> MatchDomains;   // fully qualified; split DNS only
  friend bool operator==(const OSConfig&, const OSConfig&) = default;
  bool IsZero() const { return *this == OSConfig{}; }
  std::string String() const;
};

// Returned by GetBaseConfig of a configurator that cannot read the host's
// own settings.
const util::Error& ErrGetBaseConfigNotSupported();

class OSConfigurator {
 public:
  virtual ~OSConfigurator() = default;
  // Applies `cfg`; the zero OSConfig restores the host's own settings.
  virtual util::Error SetDNS(const OSConfig& cfg) = 0;
  // Whether MatchDomains can be honoured.
  virtual bool SupportsSplitDNS() const = 0;
  // The host's settings without this node's changes.
  virtual util::Result<OSConfig> GetBaseConfig() const = 0;
  virtual util::Error Close() = 0;
  // The configurator's kind, for logs.
  virtual std::string Name() const { return "dns::OSConfigurator"; }
};

// A configurator that changes nothing: SetDNS succeeds, there is no split
// DNS and no base configuration.
std::unique_ptr<OSConfigurator> NewNoopConfigurator(util::Logf logf);

}  // namespace dns
