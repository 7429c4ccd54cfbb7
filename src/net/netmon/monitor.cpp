#include "net/netmon/monitor.h"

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

void State::Add(Interface itf) {
  if (itf.Up && !itf.Loopback) {
    for (const auto& p : itf.Prefixes) {
      if (p.addr().Is4()) HaveV4 = true;
      if (p.addr().Is6() && IsGlobalUnicast6(p.addr())) HaveV6 = true;
    }
  }
  Interfaces.push_back(std::move(itf));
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
