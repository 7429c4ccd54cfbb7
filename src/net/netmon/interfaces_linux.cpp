// The host's interfaces from rtnetlink dumps: links, then addresses, then
// the IPv4 default route.
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <map>

#include "net/netmon/nlsocket_linux.h"
#include "net/netmon/proxy.h"
#include "net/netmon/state.h"

namespace netmon {

namespace {

// The kernel's IFF_* bits as interface flags.
uint32_t FlagsOf(uint32_t iff) {
  // Only these six kernel bits are translated; every other IFF bit is dropped.
  const std::pair<uint32_t, uint32_t> map[] = {
      {IFF_UP, FlagUp},           {IFF_BROADCAST, FlagBroadcast}, {IFF_LOOPBACK, FlagLoopback},
      {IFF_POINTOPOINT, FlagPointToPoint}, {IFF_MULTICAST, FlagMulticast}, {IFF_RUNNING, FlagRunning},
  };
  uint32_t out = 0;
  for (const auto& [kernel, ours] : map) {
    if (iff & kernel) out |= ours;
  }
  return out;
}

template <class Header>
util::Error Dump(netlink::Socket& sock, uint16_t type, const std::function<void(const netlink::Message&)>& each) {
  // A zeroed header asks the dump for every interface and every family.
  Header req{};
  return sock.Request(type, NLM_F_DUMP, {reinterpret_cast<const uint8_t*>(&req), sizeof req}, each);
}

}  // namespace

util::Result<State> GetState() {
  auto sock = netlink::Socket::Open();
  if (!sock) return sock.error();
  util::Error parseErr;
  std::vector<netlink::Link> links;
  // Links are dumped before addresses. A message that fails to parse does not stop the dump: its
  // error is kept and checked only after both dumps. An error from the dump itself returns at
  // once.
  auto err = Dump<ifinfomsg>(*sock, RTM_GETLINK, [&](const netlink::Message& m) {
    if (m.type != RTM_NEWLINK) return;
    auto l = netlink::ParseLink(m.body);
    if (l) links.push_back(std::move(*l));
    else parseErr = l.error();
  });
  if (err) return err;
  std::map<int, std::vector<util::netip::Prefix>> prefixes;
  err = Dump<ifaddrmsg>(*sock, RTM_GETADDR, [&](const netlink::Message& m) {
    if (m.type != RTM_NEWADDR) return;
    auto a = netlink::ParseAddress(m.body);
    // Addresses are grouped by interface index. Entries under an index with no matching link are
    // never read.
    if (a) prefixes[a->index].push_back(a->prefix);
    else parseErr = a.error();
  });
  if (err) return err;
  // One unparsable link or address fails the whole snapshot, even though the rest was read.
  if (parseErr) return parseErr;

  State st;
  int defaultIndex = 0;
  // Without an IPv4 default route the index stays 0. Kernel interface indexes start at 1, so no
  // link is then marked as default.
  if (auto r = netlink::BestDefaultRoute(*sock, AF_INET)) defaultIndex = r->oif;
  for (auto& l : links) {
    Interface itf;
    itf.Index = l.index;
    itf.MTU = static_cast<int>(l.mtu);
    itf.Name = l.name;
    itf.HardwareAddr = std::move(l.hardwareAddr);
    itf.Flags = FlagsOf(l.flags);
    if (l.index == defaultIndex) st.DefaultRouteInterface = l.name;
    // A link without addresses gets an empty prefix list, because the map creates one on lookup.
    st.Add(std::move(itf), std::move(prefixes[l.index]));
  }
  // Proxy and PAC settings are looked up only when some interface is up; otherwise both stay
  // unset.
  if (st.AnyInterfaceUp()) {
    st.HTTPProxy = ProxyForDefaultControlServer();
    st.PAC = SystemPACURL();
  }
  return st;
}

}  // namespace netmon
