// The relay (ZEZE) map: regions of relay servers and how to reach them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lantcfg/types.h"

namespace lantcfg {

struct ZEZENode {
  std::string Name;  // unique across the map
  ZEZERegionID RegionID = 0;
  std::string HostName;
  std::string CertName;  // expected certificate name when it differs from HostName
  std::string IPv4;      // fixed addresses; "none" disables that family
  std::string IPv6;
  int STUNPort = 0;  // 0: the standard port; negative: no STUN
  bool STUNOnly = false;
  int ZEZEPort = 0;  // 0: 443
  bool InsecureForTests = false;
  std::string STUNTestIP;
  bool CanPort80 = false;
  friend bool operator==(const ZEZENode&, const ZEZENode&) = default;
};
BOOST_DESCRIBE_STRUCT(ZEZENode, (),
                      (Name, RegionID, HostName, CertName, IPv4, IPv6, STUNPort, STUNOnly, ZEZEPort, InsecureForTests,
                       STUNTestIP, CanPort80))
constexpr auto JsonOptions(const ZEZENode*) {
  using namespace util::jsoncodec;
  return Options(Omit::Empty, Always("Name"), Always("RegionID"), Always("HostName"));
}

struct ZEZERegion {
  ZEZERegionID RegionID = 0;
  std::string RegionCode;
  std::string RegionName;
  double Latitude = 0;
  double Longitude = 0;
  bool Avoid = false;            // not picked as home unless already home
  bool NoMeasureNoHome = false;  // never measured nor picked as home
  std::vector<ZEZENode> Nodes;   // in order of preference
  friend bool operator==(const ZEZERegion&, const ZEZERegion&) = default;
};
BOOST_DESCRIBE_STRUCT(ZEZERegion, (),
                      (RegionID, RegionCode, RegionName, Latitude, Longitude, Avoid, NoMeasureNoHome, Nodes))
constexpr auto JsonOptions(const ZEZERegion*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitEmpty("Latitude"), OmitEmpty("Longitude"), OmitEmpty("Avoid"),
                 OmitEmpty("NoMeasureNoHome"));
}

struct ZEZEHomeParams {
  // A scaling factor per region for choosing the home region.
  std::map<ZEZERegionID, double> RegionScore;
  friend bool operator==(const ZEZEHomeParams&, const ZEZEHomeParams&) = default;
};
BOOST_DESCRIBE_STRUCT(ZEZEHomeParams, (), (RegionScore))
constexpr auto JsonOptions(const ZEZEHomeParams*) { return util::jsoncodec::Options(util::jsoncodec::Omit::Empty); }

struct ZEZEMap {
  std::optional<ZEZEHomeParams> HomeParams;
  // An absent (null) region in a partial map removes that region.
  std::map<ZEZERegionID, std::optional<ZEZERegion>> Regions;
  bool OmitDefaultRegions = false;
  friend bool operator==(const ZEZEMap&, const ZEZEMap&) = default;
};
BOOST_DESCRIBE_STRUCT(ZEZEMap, (), (HomeParams, Regions, OmitDefaultRegions))
constexpr auto JsonOptions(const ZEZEMap*) {
  using namespace util::jsoncodec;
  return Options(Omit::Never, OmitEmpty("HomeParams"), Key("OmitDefaultRegions", "omitDefaultRegions", Omit::Empty));
}

}  // namespace lantcfg
