// Reading rtnetlink messages: pure functions over the bytes the kernel sent.
// Nothing here trusts a length field: a header or attribute that claims more
// bytes than there are, or fewer than its own size, ends the parse with an
// error, so a bad datagram can neither crash nor loop.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/errors.h"
#include "util/netip/netip.h"

namespace netmon::netlink {

using Bytes = std::span<const uint8_t>;

// One message of a datagram: its header fields and the bytes after the header.
struct Message {
  uint16_t type = 0;
  uint16_t flags = 0;
  uint32_t seq = 0;
  uint32_t pid = 0;
  Bytes body;
};
// Splits a datagram into its messages.
util::Result<std::vector<Message>> SplitMessages(Bytes datagram);

// One attribute: its type (without the nested and byte-order bits) and value.
struct Attr {
  uint16_t type = 0;
  Bytes value;
};
// The attributes that fill `bytes`.
util::Result<std::vector<Attr>> ParseAttrs(Bytes bytes);

// RTM_NEWLINK / RTM_DELLINK.
struct Link {
  int index = 0;
  uint32_t flags = 0;  // IFF_*
  std::string name;
  uint32_t mtu = 0;
  std::vector<uint8_t> hardwareAddr;
};
util::Result<Link> ParseLink(Bytes body);

// RTM_NEWADDR / RTM_DELADDR: the interface's own address (the local end of a
// point-to-point link) with its prefix length.
struct Address {
  int index = 0;
  util::netip::Prefix prefix;
  uint8_t scope = 0;
  uint32_t flags = 0;  // IFA_F_*
};
util::Result<Address> ParseAddress(Bytes body);

// RTM_NEWROUTE / RTM_DELROUTE. A multipath route reports its first hop.
struct Route {
  int family = 0;
  int dstLen = 0;
  uint32_t table = 0;
  uint8_t type = 0;  // RTN_*
  uint8_t scope = 0;
  uint32_t flags = 0;  // RTM_F_* and RTNH_F_*
  util::netip::Addr dst, gateway, prefsrc;
  int oif = 0;
  uint32_t priority = 0;
};
util::Result<Route> ParseRoute(Bytes body);

// The error number of an NLMSG_ERROR message (0 for an acknowledgement).
util::Result<int> ParseErrorCode(Bytes body);

}  // namespace netmon::netlink
