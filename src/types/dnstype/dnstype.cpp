/*
 * Formats a resolver as text: the bare address when nothing else is set, otherwise a braced form
 * with space-separated bootstrap addresses and an exit-node flag.
 */
#include "types/dnstype/dnstype.h"

namespace dnstype {

std::string ResolverString(const Resolver& r) {
  if (r.BootstrapResolution.empty() && !r.UseWithExitNode) return r.Addr;
  std::string out = "{" + r.Addr;
  if (!r.BootstrapResolution.empty()) {
    out += " bootstrap=[";
    for (size_t i = 0; i < r.BootstrapResolution.size(); ++i) {
      if (i) out += ' ';
      out += r.BootstrapResolution[i].String();
    }
    out += ']';
  }
  if (r.UseWithExitNode) out += " exit-node";
  return out + "}";
}

}  // namespace dnstype
