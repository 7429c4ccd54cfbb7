// Switches the control server flips for this node. Each one is on exactly when
// the own node's capabilities name it, and all of them are set again every
// time the own node arrives in a map. They are atomic: the map session writes
// them on the poll task while other components read them at any time.
#pragma once

#include <atomic>
#include <map>
#include <string>

#include "lantcfg/types.h"
#include "types/opt/bool.h"

namespace controlknobs {

class Knobs {
 public:
  std::atomic<bool> DisableUPnP{false};
  std::atomic<bool> RandomizeClientPort{false};
  std::atomic<bool> ForceBackgroundSTUN{false};
  std::atomic<bool> DisableDeltaUpdates{false};
  std::atomic<bool> PeerMTUEnable{false};
  std::atomic<bool> DisableDNSForwarderTCPRetries{false};
  std::atomic<bool> SilentDisco{false};
  std::atomic<bool> LinuxForceIPTables{false};
  std::atomic<bool> LinuxForceNfTables{false};
  std::atomic<bool> ProbeUDPLifetime{false};
  std::atomic<bool> AppCStoreRoutes{false};
  std::atomic<bool> UserDialUseRoutes{false};
  std::atomic<bool> DisableSplitDNSWhenNoCustomResolvers{false};
  std::atomic<bool> DisableLocalDNSOverrideViaNRPT{false};
  std::atomic<bool> DisableCaptivePortalDetection{false};
  std::atomic<bool> DisableSkipStatusQueue{false};
  std::atomic<bool> DisableHostsFileUpdates{false};
  std::atomic<bool> ForceRegisterMeshDNSIPv4Only{false};
  std::atomic<bool> EmitRuntimeMetrics{false};
  std::atomic<bool> DisableUDPGRO{false};
  std::atomic<bool> DisableUDPGSO{false};
  std::atomic<bool> DisableTUNUDPGRO{false};
  std::atomic<bool> DisableTUNTCPGRO{false};
  std::atomic<bool> NeverGSOEqualTail{false};
  std::atomic<bool> CacheNetworkMaps{false};
  std::atomic<bool> ScopeQuad100OnMacOS{false};

  // Whether all mesh nodes share one CGNAT range: true, false or unknown.
  opt::Bool OneCGNAT() const { return one_cgnat_.load(); }

  // Sets every switch from the own node's capability map.
  void UpdateFromNodeAttributes(const lantcfg::NodeCapMap& caps);

  // Every switch by its field name, for debugging output.
  std::map<std::string, std::string> AsDebugMap() const;

 private:
  std::atomic<opt::Bool> one_cgnat_{opt::Bool()};
};

}  // namespace controlknobs
