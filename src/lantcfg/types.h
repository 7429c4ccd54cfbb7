// Identifiers and small shared types of the control protocol records.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "util/jsoncodec/jsoncodec.h"
#include "util/netip/netip.h"

namespace lantcfg {

namespace netip = util::netip;
using RawMessage = util::jsoncodec::RawMessage;

// The protocol capability version this node speaks; sent with the key fetch,
// the Noise handshake, registration and every map request.
using CapabilityVersion = int;
inline constexpr CapabilityVersion kCurrentCapabilityVersion = 148;

using NodeID = int64_t;
using StableNodeID = std::string;
using UserID = int64_t;
using LoginID = int64_t;
using ZEZERegionID = int;
using NodeCapability = std::string;
using PeerCapability = std::string;

// Capabilities with their optional values, each value kept as raw JSON.
using NodeCapMap = std::map<NodeCapability, std::vector<RawMessage>>;
using PeerCapMap = std::map<PeerCapability, std::vector<RawMessage>>;

// A network-lock signature (base64 in JSON).
using MarshaledSignature = std::vector<uint8_t>;

enum class EndpointType : int {
  Unknown = 0,
  Local = 1,           // an address of a local interface
  STUN = 2,            // learnt from a STUN server
  Portmapped = 3,      // mapped on the router
  STUN4LocalPort = 4,  // the STUN address with the local port
  ExplicitConf = 5,    // configured explicitly
};
// "?", "local", "stun", "portmap", "stun4localport", "explicitconf" or "other".
std::string ToString(EndpointType t);

// One candidate UDP endpoint of the node.
struct Endpoint {
  netip::AddrPort Addr;
  EndpointType Type = EndpointType::Unknown;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};
BOOST_DESCRIBE_STRUCT(Endpoint, (), (Addr, Type))

}  // namespace lantcfg
