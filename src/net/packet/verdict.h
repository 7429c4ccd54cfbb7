// What a packet filter tells the TUN wrapper about each packet. The wrapper
// (net/lxtun) asks only this; the mesh's packet filter (wgengine/filter)
// answers it. Declaring it here, below both, keeps the wrapper free of the
// engine's packages.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "net/packet/packet.h"

namespace packet {

enum class Response : uint8_t {
  Drop = 0,
  DropSilently = 1,
  Accept = 2,
  noVerdict = 3,  // no rule decided (internal to a filter)
};

// What RunIn and RunOut log.
enum RunFlags : uint8_t {
  LogDrops = 1,
  LogAccepts = 2,
  HexdumpDrops = 4,
  HexdumpAccepts = 8,
};

class PacketFilter {
 public:
  virtual ~PacketFilter() = default;
  // The verdict on an inbound packet.
  virtual Response RunIn(const Parsed& p, uint8_t flags) const = 0;
  // The verdict on an outbound packet and, for a drop, its reason label.
  virtual std::pair<Response, std::string_view> RunOut(const Parsed& p, uint8_t flags) const = 0;
  // Records an outbound flow so that its replies are let in.
  virtual void UpdateOutboundFlowState(const Parsed& p) const = 0;
  // Whether the filter admits no new inbound flows at all.
  virtual bool IsShieldsUp() const = 0;
};

}  // namespace packet
