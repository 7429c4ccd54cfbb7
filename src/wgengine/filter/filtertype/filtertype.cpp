/*
 * Turns addresses and prefixes into 128-bit numbers with masks, so that a membership test is one
 * AND and one compare, and renders rules as text. AddrKey::Of flattens an address, and NetMask::Of
 * and PrefixSet mask it with maskOf. Match::Prepare builds the source set and a 256-bit protocol
 * bitmap, which must be rebuilt after IPProto or Srcs change.
 */
#include "wgengine/filter/filtertype/filtertype.h"

#include "util/format.h"

namespace filtertype {

namespace {

using u128 = unsigned __int128;

// The network mask of a prefix of `bits` in an address of `width` bits.
u128 maskOf(int bits, int width) {
  // Zero bits means an empty mask; this also avoids shifting ~0 by the full 128 bits when width is
  // 128.
  if (bits == 0) return 0;
  const u128 all = width == 128 ? ~static_cast<u128>(0) : (static_cast<u128>(1) << width) - 1;
  // For width 32 and bits 24: all is 0xFFFFFFFF, and ~0 shifted left by 8, cut to all, gives
  // 0xFFFFFF00.
  return (~static_cast<u128>(0) << (width - bits)) & all;
}

template <class T>
std::string joined(const std::vector<T>& items) {
  // One item prints bare, several print as [a,b].
  if (items.size() == 1) return items[0].String();
  std::string out = "[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) out += ',';
    out += items[i].String();
  }
  return out + "]";
}

}  // namespace

AddrKey AddrKey::Of(const Addr& a) {
  AddrKey k;
  if (!a.IsValid()) return k;
  k.family = a.Is4() ? 4 : 6;
  const auto& b = a.As16();
  // IPv4 takes only the last four bytes of the 16-byte form, so it sits in the low 32 bits, as the
  // 32-bit masks expect.
  for (size_t i = a.Is4() ? 12 : 0; i < 16; i++) k.bits = k.bits << 8 | b[i];
  return k;
}

NetMask NetMask::Of(const Prefix& p) {
  NetMask n;
  if (!p.IsValid()) return n;
  n.family = p.addr().Is4() ? 4 : 6;
  n.mask = maskOf(p.bits(), n.family == 4 ? 32 : 128);
  n.net = AddrKey::Of(p.addr()).bits & n.mask;
  return n;
}

PrefixSet::PrefixSet(const std::vector<Prefix>& prefixes) {
  for (const auto& p : prefixes) {
    if (!p.IsValid()) continue;
    const bool is4 = p.addr().Is4();
    const u128 mask = maskOf(p.bits(), is4 ? 32 : 128);
    // A /0 sets the family's match-all flag, so Contains answers without scanning.
    if (p.bits() == 0) (is4 ? all4_ : all6_) = true;
    (is4 ? v4_ : v6_).push_back({AddrKey::Of(p.addr()).bits & mask, mask});
  }
}

bool PrefixSet::Contains(const AddrKey& k) const {
  // An unset address belongs to no set.
  if (k.family == 0) return false;
  if (k.family == 4 ? all4_ : all6_) return true;
  for (const auto& n : k.family == 4 ? v4_ : v6_) {
    if ((k.bits & n.mask) == n.net) return true;
  }
  return false;
}

void Match::Prepare() {
  SrcsContains = PrefixSet(Srcs);
  for (auto& w : protoSet_) w = 0;
  for (auto p : IPProto) {
    const auto v = static_cast<uint8_t>(p);
    // Four 64-bit words give one bit per uint8_t value: protocol 132 lands in word 2, bit 4.
    protoSet_[v >> 6] |= uint64_t{1} << (v & 63);
  }
}

std::string PortRange::String() const {
  if (IsAll()) return "*";
  if (First == Last) return util::Sprintf("%d", First);
  return util::Sprintf("%d-%d", First, Last);
}

std::string NetPortRange::String() const { return util::Sprintf("%v:%v", Net, Ports); }

std::string Match::String() const {
  std::string protos = "[";
  for (size_t i = 0; i < IPProto.size(); i++) {
    if (i) protos += ' ';
    protos += packet::ToString(IPProto[i]);
  }
  protos += "]";
  std::string srcs = Srcs.empty() ? "[]" : joined(Srcs);
  std::string dsts = Dsts.empty() ? "[]" : joined(Dsts);
  return util::Sprintf("%s%s=>%s", protos, srcs, dsts);
}

}  // namespace filtertype
