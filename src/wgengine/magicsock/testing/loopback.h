// Test helpers: a socket on loopback with a capturing log, and the node
// records the tests feed it.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "net/netmon/monitor.h"
#include "util/eventbus/eventbus.h"
#include "wgengine/magicsock/magicsock.h"

namespace magicsock::testing {

// An address and port that the test spells out.
inline util::netip::AddrPort AP(std::string_view s) { return util::netip::AddrPort::Parse(s).value(); }

// The host's link monitor: the socket reads its own local addresses from it.
inline netmon::Monitor* FakeNetMon() {
  static const std::shared_ptr<netmon::Monitor> m = netmon::Monitor::NewStatic();
  return m.get();
}

struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  util::Logf Logf() {
    return util::Logf([this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  size_t Count(std::string_view needle) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (const auto& l : lines) n += l.find(needle) != std::string::npos;
    return n;
  }
};

inline Options TestOptions(const std::shared_ptr<eventbus::Bus>& bus, LogLines& log) {
  Options o;
  o.EventBus = bus;
  o.Logf = log.Logf();
  o.NetMon = FakeNetMon();
  return o;
}

inline lantcfg::Node PeerNode(lantcfg::NodeID id, const key::NodePublic& k, const std::string& meshIP,
                              int home = 0, key::DiscoPublic disco = key::NewDisco().Public()) {
  lantcfg::Node n;
  n.ID = id;
  n.Key = k;
  n.DiscoKey = disco;
  n.Addresses = {netip::Prefix(netip::Addr::Parse(meshIP).value(), 32)};
  n.HomeZEZE = home;
  return n;
}

// A relay region of one node on loopback at `port`.
inline lantcfg::ZEZERegion LoopbackRegion(int id, std::string code, int port) {
  lantcfg::ZEZENode n;
  n.Name = std::to_string(id) + "a";
  n.RegionID = id;
  n.HostName = "127.0.0.1";
  n.IPv4 = "127.0.0.1";
  n.IPv6 = "none";
  n.ZEZEPort = port;
  n.STUNPort = -1;  // a test relay without a STUN server
  lantcfg::ZEZERegion r;
  r.RegionID = id;
  r.RegionCode = std::move(code);
  r.Nodes = {n};
  return r;
}

}  // namespace magicsock::testing
