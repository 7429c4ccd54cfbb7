/*
 * Adapts a DNS manager into the stack's DNS service, passing TCP connections and UDP queries on to
 * it.
 */
#include "lxnet/dnsservice.h"

namespace lxnet {

netstack::DNSService DNSServiceFor(std::shared_ptr<dns::Manager> manager) {
  if (!manager) return {};
  netstack::DNSService svc;
  svc.ServeTCP = [manager](std::unique_ptr<util::Conn> conn) {
    // A remote address that does not parse is passed on as an empty AddrPort; the connection is
    // not refused.
    auto from = util::netip::AddrPort::Parse(conn->RemoteAddr());
    manager->HandleTCPConn(std::move(conn), from ? *from : util::netip::AddrPort());
  };
  svc.Query = [manager](std::vector<uint8_t> query, std::string network, util::netip::AddrPort from) {
    return manager->Query(std::move(query), std::move(network), from);
  };
  return svc;
}

}  // namespace lxnet
