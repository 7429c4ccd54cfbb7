// Route lookups through rtnetlink: a dump of the main table for the default
// route, and the kernel's own route resolution for a destination.
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <vector>

#include "net/netmon/nlsocket_linux.h"
#include "net/netmon/routes.h"
#include "net/netmon/state.h"
#include "util/format.h"

namespace netmon {

namespace {

// Default routes the kernel would use: unicast ones of the main table whose
// next hop is alive, over an interface that is neither loopback nor the
// mesh's own.
bool IsUsableDefault(const netlink::Route& r) {
  if (r.dstLen != 0 || r.table != RT_TABLE_MAIN || r.type != RTN_UNICAST || r.oif <= 0 ||
      (r.flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN)) != 0) {
    return false;
  }
  char name[IF_NAMESIZE] = {};
  // An index the system no longer knows, e.g. an interface removed since the dump, rejects the
  // route.
  if (!if_indextoname(static_cast<unsigned>(r.oif), name)) return false;
  // Loopback is recognised by the name "lo", not by a flag; the mesh's interface by its name
  // prefix.
  return std::string_view(name) != "lo" && !IsMeshInterface(name);
}

}  // namespace

// Dumps every route of the family and keeps the usable default of lowest priority; the strict
// comparison keeps the first seen on a tie. A parse failure matters only when nothing qualified:
// one unparsable message among usable routes still yields the best of them.
util::Result<netlink::Route> netlink::BestDefaultRoute(Socket& sock, int family) {
  rtmsg req{};
  req.rtm_family = static_cast<uint8_t>(family);
  std::optional<Route> best;
  util::Error parseErr;
  auto err = sock.Request(RTM_GETROUTE, NLM_F_DUMP, {reinterpret_cast<const uint8_t*>(&req), sizeof req},
                          [&](const Message& m) {
                            // A dump may carry other message types, which are skipped.
                            if (m.type != RTM_NEWROUTE) return;
                            auto r = ParseRoute(m.body);
                            if (!r) {
                              parseErr = r.error();
                              return;
                            }
                            if (IsUsableDefault(*r) && (!best || r->priority < best->priority)) best = *r;
                          });
  if (err) return err;
  if (best) return *best;
  if (parseErr) return parseErr;
  return ErrNoDefaultRoute();
}

util::Result<int> DefaultRouteInterfaceIndex(int family) {
  if (family != AF_INET && family != AF_INET6) return util::Errorf("unsupported address family %d", family);
  // Opened per call without groups, so only answers to this request arrive; it closes on return.
  auto sock = netlink::Socket::Open();
  if (!sock) return sock.error();
  auto r = netlink::BestDefaultRoute(*sock, family);
  if (!r) return r.error();
  return r->oif;
}

util::Result<DefaultGateway> LikelyHomeRouter() {
  auto sock = netlink::Socket::Open();
  if (!sock) return sock.error();
  auto r = netlink::BestDefaultRoute(*sock, AF_INET);
  if (!r) return r.error();
  // A default route without a gateway, or with a loopback one, names no router.
  if (!r->gateway.IsValid() || r->gateway.IsLoopback()) return util::Error::New("default route without a gateway");
  return DefaultGateway{r->gateway, r->prefsrc};
}

util::Result<int> RouteInterfaceIndex(const util::netip::Addr& dst) {
  if (!dst.IsValid()) return util::Error::New("no destination address");
  auto sock = netlink::Socket::Open();
  if (!sock) return sock.error();
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so the query goes to the IPv4 table.
  const util::netip::Addr a = dst.Unmap();
  const int family = a.Is4() ? AF_INET : AF_INET6;
  const size_t alen = a.Is4() ? 4 : 16;
  // An rtmsg followed by one RTA_DST attribute.
  std::vector<uint8_t> body(NLMSG_ALIGN(sizeof(rtmsg)) + RTA_SPACE(alen));
  rtmsg req{};
  req.rtm_family = static_cast<uint8_t>(family);
  // A full-length prefix (32 or 128 bits) asks for the route to this one address.
  req.rtm_dst_len = static_cast<uint8_t>(a.BitLen());
  std::memcpy(body.data(), &req, sizeof req);
  rtattr attr{};
  attr.rta_len = static_cast<unsigned short>(RTA_LENGTH(alen));
  attr.rta_type = RTA_DST;
  std::memcpy(body.data() + NLMSG_ALIGN(sizeof(rtmsg)), &attr, sizeof attr);
  // The 16-byte form holds IPv4 as mapped, so its four IPv4 bytes are the last four.
  const uint8_t* bytes = a.Is4() ? a.As16().data() + 12 : a.As16().data();
  // RTA_LENGTH(0) is the aligned attribute header size, so the address follows the header
  // directly.
  std::memcpy(body.data() + NLMSG_ALIGN(sizeof(rtmsg)) + RTA_LENGTH(0), bytes, alen);

  std::optional<util::Result<netlink::Route>> answer;
  // Flags 0 make this a single request: Request returns after the first answer, so at most one
  // route is parsed.
  auto err = sock->Request(RTM_GETROUTE, 0, body, [&](const netlink::Message& m) {
    if (m.type == RTM_NEWROUTE) answer = netlink::ParseRoute(m.body);
  });
  if (err) return util::Errorf("route to %v: %w", a.String(), err);
  if (!answer) return util::Errorf("route to %v: no answer", a.String());
  if (!answer->ok()) return answer->error();
  // A resolved route without an outgoing interface is an error rather than index 0.
  if ((*answer)->oif <= 0) return util::Errorf("route to %v: no outgoing interface", a.String());
  return (*answer)->oif;
}

}  // namespace netmon
