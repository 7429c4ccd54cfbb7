#include "net/netmon/monitor.h"
#include "net/netmon/routes.h"

#include <algorithm>

namespace netmon {

namespace {

bool IsGlobalUnicast6(const util::netip::Addr& a) {
  const auto b = a.As16();
  if (b[0] == 0xff) return false;                       // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  return !a.IsUnspecified() && !(b[15] == 1 && std::all_of(b.begin(), b.end() - 1, [](uint8_t x) { return x == 0; }));
}

}  // namespace

const util::Error& ErrNoDefaultRoute() {
  static const util::Error e = util::Error::New("no default route");
  return e;
}

void State::Add(Interface itf) {
  if (itf.Up && !itf.Loopback) {
    for (const auto& p : itf.Prefixes) {
      if (p.addr().Is4()) HaveV4 = true;
      if (p.addr().Is6() && IsGlobalUnicast6(p.addr())) HaveV6 = true;
    }
  }
  Interfaces.push_back(std::move(itf));
}

LocalAddrs LocalAddresses(const State& st) {
  using util::netip::Addr;
  static const util::netip::Prefix meshV4 = util::netip::Prefix::Parse("100.64.0.0/10").value();
  static const util::netip::Prefix meshV6 = util::netip::Prefix::Parse("fd7a:115c:a1e0::/48").value();
  LocalAddrs out;
  for (const auto& itf : st.Interfaces) {
    // Addresses of other overlay networks' interfaces lead nowhere a peer could send from.
    if (!itf.Up || itf.Name.starts_with("zt") || itf.Name == "wt0") continue;
    for (const auto& p : itf.Prefixes) {
      const Addr a = p.addr();
      if (meshV4.Contains(a) || meshV6.Contains(a) || a.IsLinkLocalUnicast() || a.IsMulticast() || a.IsUnspecified()) {
        continue;
      }
      if (itf.Loopback || a.IsLoopback()) {
        out.loopback.push_back(a);
      } else if (a.IsPrivate() || a.Is4()) {
        out.regular.push_back(a);
      }
    }
  }
  std::sort(out.regular.begin(), out.regular.end());
  std::sort(out.loopback.begin(), out.loopback.end());
  return out;
}

std::string State::String() const {
  std::string s = "interfaces.State{v4=" + std::string(HaveV4 ? "true" : "false") +
                  " v6=" + std::string(HaveV6 ? "true" : "false") + " ifs={";
  bool first = true;
  for (const auto& itf : Interfaces) {
    if (!itf.Up || itf.Prefixes.empty()) continue;
    if (!first) s += " ";
    first = false;
    s += itf.Name + ":[";
    for (size_t i = 0; i < itf.Prefixes.size(); i++) s += (i ? " " : "") + itf.Prefixes[i].String();
    s += "]";
  }
  return s + "}}";
}

}  // namespace netmon
