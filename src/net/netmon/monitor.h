// The link monitor: what the host's network interfaces look like. This
// build reads the state when asked; watching for changes (and telling the
// rest of the node about them) comes with the platform layer that reports
// route and address changes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/logger.h"
#include "util/netip/netip.h"

namespace netmon {

struct Interface {
  std::string Name;
  bool Up = false;
  bool Loopback = false;
  std::vector<util::netip::Prefix> Prefixes;
};

struct State {
  std::vector<Interface> Interfaces;
  bool HaveV4 = false;  // some non-loopback interface that is up has a global IPv4 address
  bool HaveV6 = false;  // ... a global IPv6 address
  bool AnyInterfaceUp() const { return HaveV4 || HaveV6; }
  std::string String() const;
  // Appends an interface, noting the address families it brings.
  void Add(Interface itf);
};

// The host's interfaces now (read by the platform's own file).
State ReadState();

// This computer's addresses for endpoint discovery, each list sorted.
struct LocalAddrs {
  std::vector<util::netip::Addr> regular;   // private addresses and public IPv4 addresses
  std::vector<util::netip::Addr> loopback;  // loopback addresses and those of loopback interfaces
};
// Skips interfaces that are down or belong to other overlay networks, the
// mesh's own addresses, and link-local ones.
LocalAddrs LocalAddresses(const State& st);

// The IPv4 default gateway and this computer's address on the gateway's
// interface, when there is a default route over IPv4.
struct GatewayAndSelf {
  util::netip::Addr Gateway;
  util::netip::Addr Self;
};
std::optional<GatewayAndSelf> GatewayAndSelfIP();

// One change of the host's network, as the monitor reports it.
struct ChangeDelta {
  State Old, New;
  // Addresses or the default route changed: sockets should be bound anew.
  bool RebindLikelyRequired = false;
  std::string String() const { return "old=" + Old.String() + " new=" + New.String(); }
};

class Monitor {
 public:
  explicit Monitor(util::Logf logf) : logf_(std::move(logf)), state_(ReadState()) {}
  const State& InterfaceState() const { return state_; }
  // Reads the interfaces again.
  void Refresh() { state_ = ReadState(); }
  void Close() {}

 private:
  util::Logf logf_;
  State state_;
};

}  // namespace netmon
