// UPnP discovery over SSDP: the M-SEARCH requests a probe sends and the
// parts of an answer it keeps, parsed from plain bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/errors.h"
#include "util/netip/netip.h"

namespace portmapper {

constexpr uint16_t kSSDPPort = 1900;
inline constexpr std::string_view kSSDPMulticast = "239.255.255.250";
inline constexpr std::string_view kSTAll = "ssdp:all";
inline constexpr std::string_view kSTIGD1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

// The headers kept from one discovery answer.
struct UPnPDiscoResponse {
  std::string Location;
  std::string Server;
  std::string USN;
  friend bool operator==(const UPnPDiscoResponse&, const UPnPDiscoResponse&) = default;
  std::string String() const;
};

std::vector<uint8_t> BuildSSDPSearch(std::string_view searchTarget);
// Whether an answer names an Internet gateway device at all.
bool MentionsIGD(std::span<const uint8_t> pkt);
// An HTTP "200" answer with a Location; an error otherwise.
util::Result<UPnPDiscoResponse> ParseSSDPResponse(std::span<const uint8_t> pkt);

// Sorts answers (USN descending, then Location and Server ascending) and
// merges neighbours with the same Location and Server.
std::vector<UPnPDiscoResponse> NormalizeUPnPMetas(std::vector<UPnPDiscoResponse> metas);

// A device-description URL: plain http with a literal IPv4 address.
struct UPnPLocation {
  util::netip::AddrPort Host;
  std::string Target;  // path and query, at least "/"
  std::string URL() const { return "http://" + Host.String() + Target; }
};
util::Result<UPnPLocation> ParseUPnPLocation(std::string_view url);

}  // namespace portmapper
