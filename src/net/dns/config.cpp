/*
 * Renders the DNS configurations as one-line log text and provides an OS configurator that only
 * logs. Lists print as space-separated items in brackets and maps as key:list pairs in braces, in
 * the maps' sorted key order.
 */
#include "net/dns/config.h"

#include "net/dns/osconfig.h"
#include "util/format.h"

namespace dns {
namespace {

// Works for any iterable and renderer; an empty one gives "[]", e.g. {"a.", "b."} with Str gives
// "[a. b.]".
template <class T, class F>
std::string List(const T& items, F render) {
  std::string out = "[";
  bool first = true;
  for (const auto& it : items) {
    if (!first) out += ' ';
    first = false;
    out += render(it);
  }
  return out + "]";
}

std::string Str(const std::string& s) { return s; }
std::string AddrStr(const util::netip::Addr& a) { return a.String(); }

// Leaves the system's DNS untouched: every setting is logged at verbose level and accepted, split
// DNS is reported unsupported, and asking for the base config returns the shared
// ErrGetBaseConfigNotSupported error.
class NoopConfigurator final : public OSConfigurator {
 public:
  explicit NoopConfigurator(util::Logf logf) : logf_(std::move(logf)) {}
  util::Error SetDNS(const OSConfig& cfg) override {
    logf_("[v2] dns: SetDNS: %s", cfg.String());
    return {};
  }
  bool SupportsSplitDNS() const override { return false; }
  util::Result<OSConfig> GetBaseConfig() const override { return ErrGetBaseConfigNotSupported(); }
  util::Error Close() override { return {}; }
  std::string Name() const override { return "dns::NoopConfigurator"; }

 private:
  util::Logf logf_;
};

}  // namespace

std::string Config::String() const {
  std::string routes = "{";
  bool first = true;
  // A domain with an empty resolver list still appears, printed as "domain:[]".
  for (const auto& [domain, resolvers] : Routes) {
    if (!first) routes += ' ';
    first = false;
    routes += domain + ":" + List(resolvers, dnstype::ResolverString);
  }
  routes += "}";
  std::string hosts = "{";
  first = true;
  for (const auto& [name, addrs] : Hosts) {
    if (!first) hosts += ' ';
    first = false;
    hosts += name + ":" + List(addrs, AddrStr);
  }
  hosts += "}";
  return util::Sprintf(
      "{AcceptDNS:%t DefaultResolvers:%s Routes:%s SearchDomains:%s Hosts:%s SubdomainHosts:%s OnlyIPv6:%t "
      "MeshDNSHostsUnrouted:%t}",
      AcceptDNS, List(DefaultResolvers, dnstype::ResolverString), routes, List(SearchDomains, Str), hosts,
      List(SubdomainHosts, Str), OnlyIPv6, MeshDNSHostsUnrouted);
}

std::string OSConfig::String() const {
  return util::Sprintf("{Nameservers:%s SearchDomains:%s MatchDomains:%s}", List(Nameservers, AddrStr),
                       List(SearchDomains, Str), List(MatchDomains, Str));
}

const util::Error& ErrGetBaseConfigNotSupported() {
  // A single static instance, so callers can match the error by identity with Is.
  static const util::Error err = util::Error::New("getting OS base config is not supported");
  return err;
}

std::unique_ptr<OSConfigurator> NewNoopConfigurator(util::Logf logf) {
  return std::make_unique<NoopConfigurator>(std::move(logf));
}

}  // namespace dns
