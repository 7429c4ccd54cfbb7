/*
 * Decodes rtnetlink datagrams into plain structs. SplitMessages cuts a datagram into header fields
 * plus body, ParseAttrs walks the type-length-value attributes that follow each kind's fixed
 * header, and ParseLink, ParseAddress and ParseRoute copy that header's fields and take the
 * attributes they know, passing over all others. Headers are copied out with memcpy, so buffers
 * need no alignment, and every length is checked against the bytes left before it is used.
 * Failures come back as errors in util::Result.
 */
#include "net/netmon/netlink.h"

#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <cstring>

#include "util/format.h"

namespace netmon::netlink {

namespace {

// Rounds up to a multiple of 4, the alignment of netlink messages and attributes: 5 and 8 both
// give 8, 0 gives 0.
constexpr size_t Align4(size_t n) { return (n + 3) & ~size_t{3}; }

// Copies a fixed-size header from the front of `b` (which may be unaligned).
template <class T>
bool ReadFixed(Bytes b, T& out) {
  if (b.size() < sizeof(T)) return false;
  std::memcpy(&out, b.data(), sizeof(T));
  return true;
}

uint32_t ReadU32(Bytes b) {
  uint32_t v = 0;
  // Copies at most four bytes in host order; callers check for a 4-byte value first, so a short
  // value never reaches here.
  std::memcpy(&v, b.data(), std::min(b.size(), sizeof v));
  return v;
}

// An address attribute of the given family; the zero Addr when the value has
// the wrong size.
util::netip::Addr ReadAddr(int family, Bytes v) {
  // A size that does not match the family gives the zero Addr, which ParseAddress rejects as
  // having no address.
  if (family == AF_INET && v.size() == 4) return util::netip::Addr::V4({v[0], v[1], v[2], v[3]});
  if (family == AF_INET6 && v.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), v.data(), 16);
    return util::netip::Addr::V6(b);
  }
  return {};
}

// The first hop of an RTA_MULTIPATH value: its interface and gateway.
util::Error ReadFirstHop(int family, Bytes v, Route& r) {
  rtnexthop hop;
  if (!ReadFixed(v, hop)) return util::Error::New("netlink: short multipath hop");
  // The hop's length must cover at least its own header and no more than the attribute value; a
  // hop claiming 64 bytes in an 8-byte value is an error.
  if (hop.rtnh_len < sizeof hop || hop.rtnh_len > v.size()) {
    return util::Errorf("netlink: multipath hop length %d out of range", int(hop.rtnh_len));
  }
  r.oif = hop.rtnh_ifindex;
  r.flags |= hop.rtnh_flags;
  // The nested attributes run from the end of the hop header to rtnh_len; later hops are not read.
  auto attrs = ParseAttrs(v.subspan(sizeof hop, hop.rtnh_len - sizeof hop));
  if (!attrs) return attrs.error();
  for (const auto& a : *attrs) {
    if (a.type == RTA_GATEWAY) r.gateway = ReadAddr(family, a.value);
  }
  return {};
}

}  // namespace

util::Result<std::vector<Message>> SplitMessages(Bytes datagram) {
  std::vector<Message> out;
  while (!datagram.empty()) {
    nlmsghdr h;
    // Fewer bytes than a netlink header (16) is an error, not a silent stop.
    if (!ReadFixed(datagram, h)) return util::Errorf("netlink: %d bytes left, too few for a header", int(datagram.size()));
    if (h.nlmsg_len < sizeof h || h.nlmsg_len > datagram.size()) {
      return util::Errorf("netlink: message length %d out of range (%d bytes left)", int(h.nlmsg_len),
                          int(datagram.size()));
    }
    out.push_back({h.nlmsg_type, h.nlmsg_flags, h.nlmsg_seq, h.nlmsg_pid,
                   datagram.subspan(sizeof h, h.nlmsg_len - sizeof h)});
    // Advances by the padded length, clamped to what is left, so a final message without trailing
    // padding ends the loop: a 22-byte message advances 24 bytes when 24 remain, and 22 when only
    // 22 remain.
    datagram = datagram.subspan(std::min<size_t>(Align4(h.nlmsg_len), datagram.size()));
  }
  return out;
}

util::Result<std::vector<Attr>> ParseAttrs(Bytes bytes) {
  std::vector<Attr> out;
  while (bytes.size() >= sizeof(rtattr)) {
    rtattr a;
    ReadFixed(bytes, a);
    // A length under the 4-byte header would never advance the loop (0 would spin forever); one
    // past the end would read outside the buffer.
    if (a.rta_len < sizeof a || a.rta_len > bytes.size()) {
      return util::Errorf("netlink: attribute length %d out of range (%d bytes left)", int(a.rta_len),
                          int(bytes.size()));
    }
    // The mask strips the nested and byte-order flag bits, so callers switch on the plain
    // attribute type.
    out.push_back({static_cast<uint16_t>(a.rta_type & NLA_TYPE_MASK), bytes.subspan(sizeof a, a.rta_len - sizeof a)});
    bytes = bytes.subspan(std::min<size_t>(Align4(a.rta_len), bytes.size()));
  }
  // What is left is shorter than an attribute header: padding.
  return out;
}

util::Result<Link> ParseLink(Bytes body) {
  ifinfomsg m;
  if (!ReadFixed(body, m)) return util::Error::New("netlink: short link message");
  Link l;
  l.index = m.ifi_index;
  l.flags = m.ifi_flags;
  // Attributes start after the header rounded up to 4; the clamp gives an empty span when the body
  // is only the header.
  auto attrs = ParseAttrs(body.subspan(std::min(Align4(sizeof m), body.size())));
  if (!attrs) return attrs.error();
  for (const auto& a : *attrs) {
    switch (a.type) {
      case IFLA_IFNAME: {
        const auto* p = reinterpret_cast<const char*>(a.value.data());
        // The name ends at the first NUL or at the value's end, so a missing terminator cannot
        // read past the attribute.
        l.name.assign(p, strnlen(p, a.value.size()));
        break;
      }
      case IFLA_MTU:
        if (a.value.size() >= 4) l.mtu = ReadU32(a.value);
        break;
      case IFLA_ADDRESS:
        l.hardwareAddr.assign(a.value.begin(), a.value.end());
        break;
    }
  }
  return l;
}

util::Result<Address> ParseAddress(Bytes body) {
  ifaddrmsg m;
  if (!ReadFixed(body, m)) return util::Error::New("netlink: short address message");
  auto attrs = ParseAttrs(body.subspan(std::min(Align4(sizeof m), body.size())));
  if (!attrs) return attrs.error();
  Address out;
  out.index = static_cast<int>(m.ifa_index);
  out.scope = m.ifa_scope;
  out.flags = m.ifa_flags;
  util::netip::Addr local, address;
  for (const auto& a : *attrs) {
    if (a.type == IFA_LOCAL) local = ReadAddr(m.ifa_family, a.value);
    if (a.type == IFA_ADDRESS) address = ReadAddr(m.ifa_family, a.value);
    // IFA_FLAGS, when present, replaces the 8-bit ifa_flags with the full 32-bit set.
    if (a.type == IFA_FLAGS && a.value.size() >= 4) out.flags = ReadU32(a.value);
  }
  // On a point-to-point link IFA_ADDRESS is the far end; IFA_LOCAL is ours.
  const util::netip::Addr own = local.IsValid() ? local : address;
  if (!own.IsValid()) return util::Errorf("netlink: address message without an address of family %d", int(m.ifa_family));
  // 33 for IPv4 or 129 for IPv6 is rejected before a Prefix is built.
  if (m.ifa_prefixlen > own.BitLen()) return util::Errorf("netlink: prefix length %d too long", int(m.ifa_prefixlen));
  out.prefix = util::netip::Prefix(own, m.ifa_prefixlen);
  return out;
}

util::Result<Route> ParseRoute(Bytes body) {
  rtmsg m;
  if (!ReadFixed(body, m)) return util::Error::New("netlink: short route message");
  auto attrs = ParseAttrs(body.subspan(std::min(Align4(sizeof m), body.size())));
  if (!attrs) return attrs.error();
  Route r;
  r.family = m.rtm_family;
  r.dstLen = m.rtm_dst_len;
  r.table = m.rtm_table;
  r.type = m.rtm_type;
  r.scope = m.rtm_scope;
  r.flags = m.rtm_flags;
  for (const auto& a : *attrs) {
    switch (a.type) {
      case RTA_TABLE:
        // RTA_TABLE replaces the 8-bit rtm_table, which cannot hold table numbers above 255.
        if (a.value.size() >= 4) r.table = ReadU32(a.value);
        break;
      case RTA_DST: r.dst = ReadAddr(r.family, a.value); break;
      case RTA_GATEWAY: r.gateway = ReadAddr(r.family, a.value); break;
      case RTA_PREFSRC: r.prefsrc = ReadAddr(r.family, a.value); break;
      case RTA_OIF:
        if (a.value.size() >= 4) r.oif = static_cast<int>(ReadU32(a.value));
        break;
      case RTA_PRIORITY:
        if (a.value.size() >= 4) r.priority = ReadU32(a.value);
        break;
      case RTA_MULTIPATH:
        // The first hop is used only when no RTA_OIF came before it; an RTA_OIF after the
        // multipath attribute still overwrites the hop's interface.
        if (r.oif == 0) {
          if (auto err = ReadFirstHop(r.family, a.value, r)) return err;
        }
        break;
    }
  }
  return r;
}

util::Result<int> ParseErrorCode(Bytes body) {
  nlmsgerr e;
  // Only the leading error number is read, not the request header echoed after it.
  if (body.size() < sizeof e.error) return util::Error::New("netlink: short error message");
  std::memcpy(&e.error, body.data(), sizeof e.error);
  // The kernel reports failures as negative errno values, so negating gives a positive errno, and
  // an acknowledgement stays 0.
  return -e.error;
}

}  // namespace netmon::netlink
