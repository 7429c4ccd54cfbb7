/*
 * Classifies addresses and interfaces, and fills and reads a State snapshot. Add records each
 * interface and sets HaveV4 and HaveV6 from its addresses; Prefixes prefers an interface's
 * AltAddrs to the system's list, and String, HasCGNATInterface and LocalAddresses all read
 * addresses through it. The mesh's own interface is recognised by name, its addresses by the
 * lxaddr ranges.
 */
#include "net/netmon/state.h"

#include <algorithm>
#include <cctype>

#include "net/lxaddr/lxaddr.h"

namespace netmon {

using util::netip::Addr;
using util::netip::Prefix;

bool IsLinkLocalMulticast(const Addr& a) {
  // Function-local statics parse each prefix once, on first call.
  static const Prefix v4 = Prefix::Parse("224.0.0.0/24").value();
  static const Prefix v6 = Prefix::Parse("ff02::/16").value();
  return v4.Contains(a) || v6.Contains(a);
}

bool IsUsableV4(const Addr& a) { return a.Is4() && !a.IsLoopback() && !a.IsLinkLocalUnicast() && !a.IsUnspecified(); }

bool IsUsableV6(const Addr& a) {
  static const Prefix global = Prefix::Parse("2000::/3").value();
  // IPv4-mapped IPv6 addresses never count as usable IPv6.
  if (!a.Is6() || a.Is4In6()) return false;
  return global.Contains(a) || (a.IsPrivate() && !lxaddr::MeshULARange().Contains(a));
}

// Matches any name starting with the fixed prefix in any letter case, the prefix alone included;
// shorter names never match.
bool IsMeshInterface(std::string_view name) {
  constexpr std::string_view kPrefix = "brimfolio";
  if (name.size() < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) return false;
  }
  return true;
}

void State::Add(Interface itf, std::vector<Prefix> prefixes) {
  const std::string name = itf.Name;
  if (itf.IsUp() && !IsMeshInterface(name)) {
    // Families are judged on AltAddrs when present, as Prefixes later returns, though the system's
    // list is what gets stored.
    for (const auto& p : itf.AltAddrs.empty() ? prefixes : itf.AltAddrs) {
      const Addr a = p.addr();
      if (a.IsLoopback()) continue;
      HaveV4 = HaveV4 || IsUsableV4(a);
      HaveV6 = HaveV6 || IsUsableV6(a);
    }
  }
  // A repeated name replaces its earlier entry, but HaveV4 and HaveV6 keep whatever the earlier
  // entry set.
  InterfaceIPs[name] = std::move(prefixes);
  Interfaces[name] = std::move(itf);
}

// Null for an unknown name; the pointer refers into the maps and lasts until the State changes.
const std::vector<Prefix>* State::Prefixes(const std::string& name) const {
  if (auto it = Interfaces.find(name); it != Interfaces.end() && !it->second.AltAddrs.empty()) {
    return &it->second.AltAddrs;
  }
  auto it = InterfaceIPs.find(name);
  return it == InterfaceIPs.end() ? nullptr : &it->second;
}

std::string State::String() const {
  std::string s = "interfaces.State{defaultRoute=" + DefaultRouteInterface + " ifs={";
  bool first = true;
  for (const auto& [name, itf] : Interfaces) {
    const auto* prefixes = Prefixes(name);
    // Down interfaces and those without prefixes are left out, so "ifs={}" can still mean
    // interfaces exist.
    if (!itf.IsUp() || !prefixes || prefixes->empty()) continue;
    if (!first) s += " ";
    first = false;
    s += name + ":[";
    for (size_t i = 0; i < prefixes->size(); i++) s += (i ? " " : "") + (*prefixes)[i].String();
    s += "]";
  }
  s += std::string("} v4=") + (HaveV4 ? "true" : "false") + " v6=" + (HaveV6 ? "true" : "false");
  if (!HTTPProxy.empty()) s += " httpproxy=" + HTTPProxy;
  if (!PAC.empty()) s += " pac=" + PAC;
  return s + "}";
}

bool HasCGNATInterface(const State& st) {
  for (const auto& [name, itf] : st.Interfaces) {
    if (!itf.IsUp()) continue;
    const auto* prefixes = st.Prefixes(name);
    if (!prefixes) continue;
    for (const auto& p : *prefixes) {
      if (lxaddr::CGNATRange().Contains(p.addr())) return true;
    }
  }
  return false;
}

LocalAddrs LocalAddresses(const State& st) {
  LocalAddrs out;
  for (const auto& [name, itf] : st.Interfaces) {
    // Addresses of other overlay networks' interfaces lead nowhere a peer could send from.
    if (!itf.IsUp() || name.starts_with("zt") || name == "wt0") continue;
    const auto* prefixes = st.Prefixes(name);
    if (!prefixes) continue;
    for (const auto& p : *prefixes) {
      const Addr a = p.addr();
      if (lxaddr::CGNATRange().Contains(a) || lxaddr::MeshULARange().Contains(a) || a.IsLinkLocalUnicast() ||
          IsLinkLocalMulticast(a) || a.IsUnspecified()) {
        continue;
      }
      // Tested after the exclusions, so a link-local address on a loopback interface is still
      // skipped.
      if (itf.IsLoopback() || a.IsLoopback()) {
        out.loopback.push_back(a);
      } else if (a.IsPrivate() || a.Is4()) {
        out.regular.push_back(a);
      }
    }
  }
  // Sorting makes each list independent of interface and system order, so equal states give equal
  // lists.
  std::sort(out.regular.begin(), out.regular.end());
  std::sort(out.loopback.begin(), out.loopback.end());
  return out;
}

}  // namespace netmon
