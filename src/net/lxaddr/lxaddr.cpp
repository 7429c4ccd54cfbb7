/*
 * Builds the mesh address constants from text on first use and tests addresses against them. Each
 * accessor holds a function-local static, so each literal is parsed only once, and a bad literal
 * panics at its first use. The IPv4 test unmaps its input first, while the IPv6 test rejects
 * IPv4-in-IPv6 forms, so no address counts as both.
 */
#include "net/lxaddr/lxaddr.h"

#include <string_view>

#include "util/panic.h"

namespace lxaddr {

namespace netip = util::netip;

namespace {

netip::Prefix MustPrefix(std::string_view text) {
  auto p = netip::Prefix::Parse(text);
  if (!p.ok()) util::Panic("lxaddr: bad built-in prefix");
  return *p;
}

netip::Addr MustAddr(std::string_view text) {
  auto a = netip::Addr::Parse(text);
  if (!a.ok()) util::Panic("lxaddr: bad built-in address");
  return *a;
}

}  // namespace

const netip::Prefix& CGNATRange() {
  static const netip::Prefix p = MustPrefix("100.64.0.0/10");
  return p;
}

const netip::Prefix& ReservedCGNATRange() {
  static const netip::Prefix p = MustPrefix("100.115.92.0/23");
  return p;
}

const netip::Prefix& MeshULARange() {
  static const netip::Prefix p = MustPrefix("fd7a:115c:a1e0::/48");
  return p;
}

const netip::Addr& ServiceIP() {
  static const netip::Addr a = MustAddr("100.100.100.100");
  return a;
}

const netip::Addr& ServiceIPv6() {
  static const netip::Addr a = MustAddr("fd7a:115c:a1e0::53");
  return a;
}

const netip::Prefix& AllIPv4() {
  static const netip::Prefix p = MustPrefix("0.0.0.0/0");
  return p;
}

const netip::Prefix& AllIPv6() {
  static const netip::Prefix p = MustPrefix("::/0");
  return p;
}

bool IsMeshIPv4(netip::Addr addr) {
  addr = addr.Unmap();
  return addr.Is4() && CGNATRange().Contains(addr) && !ReservedCGNATRange().Contains(addr);
}

bool IsMeshIPv6(netip::Addr addr) { return addr.Is6() && !addr.Is4In6() && MeshULARange().Contains(addr); }

bool IsMeshIP(netip::Addr addr) { return IsMeshIPv4(addr) || IsMeshIPv6(addr); }

bool IsExitRoute(const netip::Prefix& p) { return p.IsValid() && p.bits() == 0 && p.addr().IsUnspecified(); }

}  // namespace lxaddr
