/*
 * Formats a router configuration as a one-line log summary, compares two possibly-null
 * configurations, and supplies a router whose Up, Set and Close all succeed and change nothing,
 * with Set only logging what it was given.
 */
#include "wgengine/router/router.h"

#include "util/format.h"

namespace router {
namespace {

// Prefixes are space-separated inside brackets, so an empty list gives "[]" and two prefixes give
// "[p1 p2]".
std::string Join(const std::vector<util::netip::Prefix>& ps) {
  std::string out = "[";
  for (size_t i = 0; i < ps.size(); ++i) {
    if (i) out += ' ';
    out += ps[i].String();
  }
  return out + "]";
}

class NoopRouter final : public Router {
 public:
  explicit NoopRouter(util::Logf logf) : logf_(std::move(logf)) {}
  util::Error Up() override { return {}; }
  util::Error Set(const Config* cfg) override {
    // A null config is the clear-everything call, so it is logged as "<nil>".
    logf_("[v2] router: Set: %s", cfg ? cfg->String() : std::string("<nil>"));
    return {};
  }
  util::Error Close() override { return {}; }

 private:
  util::Logf logf_;
};

}  // namespace

std::string Config::String() const {
  return util::Sprintf(
      "{LocalAddrs:%s Routes:%s LocalRoutes:%s NewMTU:%d SubnetRoutes:%s SNATSubnetRoutes:%t "
      "StatefulFiltering:%t NetfilterMode:%d NetfilterKind:%q RemoveCGNATDropRule:%t}",
      Join(LocalAddrs), Join(Routes), Join(LocalRoutes), NewMTU, Join(SubnetRoutes), SNATSubnetRoutes,
      StatefulFiltering, NetfilterMode, NetfilterKind, RemoveCGNATDropRule);
}

bool Equal(const Config* a, const Config* b) {
  // If either pointer is null, they are equal only when both are.
  if (!a || !b) return a == b;
  return *a == *b;
}

std::unique_ptr<Router> NewNoop(util::Logf logf) { return std::make_unique<NoopRouter>(std::move(logf)); }

}  // namespace router
