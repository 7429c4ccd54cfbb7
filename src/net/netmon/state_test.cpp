/*
 * Tests for the netmon snapshot, change-delta and gateway code. Each test builds State snapshots
 * from small interface tables through MakeState, then checks a derived result against expected
 * values in a case table: the usable address families, equality, local address lists, delta flags,
 * whether an interface change is interesting, and the gateway's self address. Every failure is
 * tagged with the case name so that a table row can be found from the test output.
 */
#include "net/netmon/delta.h"
#include "net/netmon/gateway.h"
#include "net/netmon/state.h"

#include <gtest/gtest.h>

namespace netmon {
namespace {

using namespace std::chrono_literals;
using util::netip::Addr;
using util::netip::Prefix;

// An interface record and its prefixes, as a snapshot holds them.
struct TestItf {
  // Interface name; it is also the key that State's per-interface maps are reached by in these
  // tests.
  std::string name;
  // False clears FlagUp. The expectations rely on down interfaces contributing no usable family,
  // routable address or gateway self address.
  bool up = true;
  // CIDR strings. Each must parse, and they are handed to State::Add in this order, which matters
  // wherever order is compared.
  std::vector<std::string> prefixes;
  // Sets FlagLoopback. A table entry must name up and prefixes before it can set this, because
  // aggregate initialisation is positional.
  bool loopback = false;
};

// Builds a snapshot with MTU 1500 and indexes numbered from 1 in table order. An empty
// defaultRoute leaves the snapshot with no default route interface.
State MakeState(const std::vector<TestItf>& itfs, std::string defaultRoute = "") {
  State st;
  // Indexes follow table position, so two tables listing the same interfaces in a different order
  // give snapshots with different indexes.
  int index = 1;
  for (const auto& t : itfs) {
    Interface itf;
    itf.Index = index++;
    itf.MTU = 1500;
    itf.Name = t.name;
    // Only the up and loopback bits are set. The equality test adds FlagRunning to show that any
    // further flag counts as a difference.
    itf.Flags = (t.up ? FlagUp : 0) | (t.loopback ? FlagLoopback : 0);
    std::vector<Prefix> prefixes;
    // A malformed prefix string fails here at .value() instead of being dropped silently.
    for (const auto& p : t.prefixes) prefixes.push_back(Prefix::Parse(p).value());
    st.Add(std::move(itf), std::move(prefixes));
  }
  // Set after all interfaces are added, so it may name an interface that is absent from the table.
  st.DefaultRouteInterface = std::move(defaultRoute);
  return st;
}

// Turns addresses into strings so a failed EXPECT_EQ prints readable lists.
std::vector<std::string> Text(const std::vector<Addr>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  return out;
}

// A family counts only when an up, non-loopback interface outside the mesh has an address that is
// not link-local, multicast or in the mesh's ranges.
TEST(NetmonState, UsableFamiliesSkipLoopbackLinkLocalMeshAndDownInterfaces) {
  struct Case {
    const char* name;
    std::vector<TestItf> itfs;
    bool v4, v6;
  };
  // Each row isolates one exclusion. For example, "interface down" has routable v4 and v6
  // addresses and still expects neither family.
  const Case cases[] = {
      {"private IPv4", {{"eth0", true, {"192.168.1.5/24"}}}, true, false},
      {"global and unique-local IPv6", {{"eth0", true, {"2001:db8::5/64"}}, {"eth1", true, {"fd00::1/64"}}}, false, true},
      {"link-local only", {{"eth0", true, {"169.254.1.1/16", "fe80::1/64"}}}, false, false},
      {"loopback", {{"lo", true, {"127.0.0.1/8", "::1/128"}, true}}, false, false},
      {"interface down", {{"eth0", false, {"10.0.0.2/8", "2001:db8::2/64"}}}, false, false},
      {"mesh's own interface", {{"brimfolio0", true, {"100.64.0.7/32", "fd00::7/128"}}}, false, false},
      {"mesh ULA on another interface", {{"eth0", true, {"fd7a:115c:a1e0::7/128"}}}, false, false},
      {"multicast-only IPv6", {{"eth0", true, {"ff02::1/128"}}}, false, false},
  };
  // Every row gets a fresh snapshot, so no state carries over between rows.
  for (const auto& c : cases) {
    const State st = MakeState(c.itfs);
    EXPECT_EQ(st.HaveV4, c.v4) << c.name;
    EXPECT_EQ(st.HaveV6, c.v6) << c.name;
  }
  EXPECT_TRUE(HasCGNATInterface(MakeState({{"eth0", true, {"100.100.1.2/10"}}})));
  // The same address on a down interface does not count, even when another interface is up.
  EXPECT_FALSE(HasCGNATInterface(MakeState({{"eth0", false, {"100.100.1.2/10"}}, {"eth1", true, {"10.0.0.1/8"}}})));
}

// Each change touches exactly one field of an otherwise identical copy, so any field left out of
// State's equality makes its own row fail.
TEST(NetmonState, EqualityCoversEveryFieldAndAddressOrder) {
  const State base = MakeState({{"eth0", true, {"192.168.1.5/24", "2001:db8::5/64"}}}, "eth0");
  // Two snapshots built separately compare equal, so equality is by value and not by identity.
  EXPECT_EQ(base, MakeState({{"eth0", true, {"192.168.1.5/24", "2001:db8::5/64"}}}, "eth0"));
  const std::pair<const char*, std::function<void(State&)>> changes[] = {
      {"address order", [](State& s) { std::swap(s.InterfaceIPs["eth0"][0], s.InterfaceIPs["eth0"][1]); }},
      {"MTU", [](State& s) { s.Interfaces["eth0"].MTU = 9000; }},
      {"hardware address", [](State& s) { s.Interfaces["eth0"].HardwareAddr = {2, 0, 0, 0, 0, 1}; }},
      {"flags", [](State& s) { s.Interfaces["eth0"].Flags |= FlagRunning; }},
      {"alt addrs", [](State& s) { s.Interfaces["eth0"].AltAddrs = {Prefix::Parse("10.0.0.1/8").value()}; }},
      {"description", [](State& s) { s.Interfaces["eth0"].Desc = "NIC"; }},
      {"default route", [](State& s) { s.DefaultRouteInterface = ""; }},
      {"proxy", [](State& s) { s.HTTPProxy = "http://proxy:3128"; }},
      {"PAC", [](State& s) { s.PAC = "http://wpad/wpad.dat"; }},
      {"expensive", [](State& s) { s.IsExpensive = true; }},
      {"extra interface", [](State& s) { Interface itf;
        // A default-constructed Interface with only a name and no prefixes still makes the
        // snapshot differ.
        itf.Name = "eth9";
        s.Add(itf, {}); }},
  };
  // Each change is applied to its own copy, so base stays unchanged for the next row.
  for (const auto& [name, change] : changes) {
    State other = base;
    change(other);
    EXPECT_NE(base, other) << name;
  }
}

// Expects regular addresses sorted with IPv4 before IPv6, and loopback addresses kept in a
// separate list.
TEST(NetmonState, LocalAddressesSortRegularFromLoopbackAndSkipOverlays) {
  // zt0, wt0 and mesh stand for overlay interfaces; eth1 is down; eth0 mixes routable, link-local
  // and multicast addresses.
  const State st = MakeState({
      {"lo", true, {"127.0.0.1/8", "::1/128"}, true},
      {"eth0", true,
       {"192.168.1.5/24", "203.0.113.7/24", "169.254.3.3/16", "fe80::1/64", "2001:db8::5/64", "fd00::5/64",
        "224.0.0.251/32"}},
      {"eth1", false, {"10.9.9.9/8"}},  // down
      {"zt0", true, {"10.147.0.1/16"}},
      {"wt0", true, {"10.148.0.1/16"}},
      {"mesh", true, {"100.64.0.7/32", "fd7a:115c:a1e0::7/128"}},
      {"eth2", true, {"10.0.0.2/8"}},
  });
  const LocalAddrs got = LocalAddresses(st);
  EXPECT_EQ(Text(got.regular), (std::vector<std::string>{"10.0.0.2", "192.168.1.5", "203.0.113.7", "fd00::5"}));
  // Loopback addresses come only from lo, ordered IPv4 first.
  EXPECT_EQ(Text(got.loopback), (std::vector<std::string>{"127.0.0.1", "::1"}));
}

// Checks which delta flags each kind of change between two snapshots sets.
TEST(NetmonDelta, FlagsFollowWhatChanged) {
  // Two up interfaces, so moving the default route has a real target.
  const State base = MakeState({{"eth0", true, {"192.168.1.5/24"}}, {"wlan0", true, {"10.1.0.5/16"}}}, "eth0");
  struct Case {
    const char* name;
    // Built lazily so that each row can derive its new state from base.
    std::function<State()> next;
    // Time the clock is said to have jumped, for example during sleep. 12min must force a rebind
    // and 1min must not.
    std::chrono::nanoseconds jump;
    // Value forced onto the old snapshot's IsExpensive; the new snapshot keeps base's false.
    bool oldExpensive;
    bool defaultChanged, ipsChanged, protocolsChanged, proxyChanged, lessExpensive, rebind;
  };
  // Proxy, default-route and address changes each set RebindLikelyRequired. Only the address
  // change also sets AvailableProtocolsChanged, because it adds IPv6.
  const Case cases[] = {
      {"nothing", [&] { return base; }, 0s, false, false, false, false, false, false, false},
      {"default route moved", [&] { auto s = base; s.DefaultRouteInterface = "wlan0"; return s; }, 0s, false,
       true, false, false, false, false, true},
      {"IPv6 arrived",
       [&] { return MakeState({{"eth0", true, {"192.168.1.5/24", "2001:db8::5/64"}}, {"wlan0", true, {"10.1.0.5/16"}}}, "eth0"); },
       0s, false, false, true, true, false, false, true},
      {"proxy set", [&] { auto s = base; s.HTTPProxy = "http://proxy:3128"; return s; }, 0s, false,
       false, false, false, true, false, true},
      {"metered link left", [&] { return base; }, 0s, true, false, false, false, false, true, true},
      {"slept 12 minutes", [&] { return base; }, 12min, false, false, false, false, false, false, true},
      {"slept 1 minute", [&] { return base; }, 1min, false, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    // A mutable copy, so the old state's IsExpensive can be flipped without touching base.
    auto old = std::make_shared<State>(base);
    old->IsExpensive = c.oldExpensive;
    // The last argument false means viability is not forced, as the downDefault check below shows.
    auto d = NewChangeDelta(old, std::make_shared<const State>(c.next()), c.jump, false);
    ASSERT_TRUE(d.ok()) << c.name;
    EXPECT_EQ(d->DefaultInterfaceChanged, c.defaultChanged) << c.name;
    EXPECT_EQ(d->InterfaceIPsChanged, c.ipsChanged) << c.name;
    EXPECT_EQ(d->AvailableProtocolsChanged, c.protocolsChanged) << c.name;
    EXPECT_EQ(d->HasPACOrProxyConfigChanged, c.proxyChanged) << c.name;
    EXPECT_EQ(d->IsLessExpensive, c.lessExpensive) << c.name;
    EXPECT_EQ(d->RebindLikelyRequired, c.rebind) << c.name;
    // Any non-null old state yields a non-initial delta.
    EXPECT_FALSE(d->IsInitialState) << c.name;
    // The jump duration is passed through to the delta unchanged.
    EXPECT_EQ(d->JumpDuration, c.jump) << c.name;
  }

  // A null old state marks the first snapshot, and every change flag comes out set.
  auto initial = NewChangeDelta(nullptr, std::make_shared<const State>(base), 0s, false);
  ASSERT_TRUE(initial.ok());
  EXPECT_TRUE(initial->IsInitialState && initial->InterfaceIPsChanged && initial->HasPACOrProxyConfigChanged &&
              initial->DefaultInterfaceChanged && initial->RebindLikelyRequired && initial->DefaultInterfaceMaybeViable);
  // The delta copies the default route interface name from the new state.
  EXPECT_EQ(initial->DefaultRouteInterface, "eth0");

  // A null new state is rejected with an error instead of producing a delta.
  auto missing = NewChangeDelta(std::make_shared<const State>(base), nullptr, 0s, false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "new state cannot be nil");

  // Viability: the default interface must exist and be up, unless forced.
  auto downDefault = std::make_shared<const State>(MakeState({{"eth0", false, {"192.168.1.5/24"}}}, "eth0"));
  // eth0 is the default route but is down, so it is not viable unless the last argument forces it.
  EXPECT_FALSE(NewChangeDelta(nullptr, downDefault, 0s, false)->DefaultInterfaceMaybeViable);
  EXPECT_TRUE(NewChangeDelta(nullptr, downDefault, 0s, true)->DefaultInterfaceMaybeViable);
}

// A change is interesting when the set of routable addresses on up, non-loopback, non-mesh
// interfaces differs; order is ignored.
TEST(NetmonDelta, OnlyChangesOfRoutableAddressesAreInteresting) {
  struct Case {
    const char* name;
    std::vector<TestItf> before, after;
    bool interesting;
  };
  // The first row shows that adding the first routable address is expected not to count. Compare
  // it with the row that adds a second one, which does.
  const Case cases[] = {
      {"address added to an interface with no routable address",
       {{"eth0", true, {"fe80::1/64"}}}, {{"eth0", true, {"fe80::1/64", "192.168.1.5/24"}}}, false},
      {"the only routable address changed",
       {{"eth0", true, {"192.168.1.5/24"}}}, {{"eth0", true, {"192.168.1.6/24"}}}, true},
      {"a second routable address added",
       {{"eth0", true, {"192.168.1.5/24"}}}, {{"eth0", true, {"192.168.1.5/24", "2001:db8::5/64"}}}, true},
      {"routable addresses reordered",
       {{"eth0", true, {"192.168.1.5/24", "2001:db8::5/64"}}}, {{"eth0", true, {"2001:db8::5/64", "192.168.1.5/24"}}}, false},
      {"link-local address changed",
       {{"eth0", true, {"192.168.1.5/24", "fe80::1/64"}}}, {{"eth0", true, {"192.168.1.5/24", "fe80::2/64"}}}, false},
      {"interface with routable address went down",
       {{"eth0", true, {"192.168.1.5/24"}}}, {{"eth0", false, {"192.168.1.5/24"}}}, true},
      {"interface with routable address vanished",
       {{"eth0", true, {"192.168.1.5/24"}}, {"eth1", true, {"10.0.0.2/8"}}}, {{"eth0", true, {"192.168.1.5/24"}}}, true},
      {"new interface with a routable address",
       {{"eth0", true, {"192.168.1.5/24"}}}, {{"eth0", true, {"192.168.1.5/24"}}, {"eth1", true, {"10.0.0.2/8"}}}, true},
      {"the mesh's own interface changed",
       {{"brimfolio0", true, {"100.64.0.7/32"}}}, {{"brimfolio0", true, {"100.64.0.8/32"}}}, false},
      {"loopback changed",
       {{"lo", true, {"127.0.0.1/8"}, true}}, {{"lo", true, {"127.0.0.2/8"}, true}}, false},
  };
  for (const auto& c : cases) {
    // before and after are built independently, so interface indexes follow each table's own
    // order.
    EXPECT_EQ(IsInterestingInterfaceChange(MakeState(c.before), MakeState(c.after)), c.interesting) << c.name;
  }
}

// The self address must come from an up interface on the same private network as the gateway.
TEST(NetmonGateway, SelfAddressFromTheGatewaysPrivateNetworkOnly) {
  const State st = MakeState({{"eth1", false, {"192.168.1.9/24"}}, {"eth0", true, {"10.0.0.5/8", "192.168.1.5/24"}}});
  const auto gw = Addr::Parse("192.168.1.1").value();
  // An empty second member means the route gave no source address of its own.
  auto got = GatewayAndSelfFrom({gw, {}}, st);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Self.String(), "192.168.1.5");  // eth1 is down
  // The route's own source address is taken as it is.
  got = GatewayAndSelfFrom({gw, Addr::Parse("192.168.1.77").value()}, st);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Self.String(), "192.168.1.77");
  // A public gateway, or no interface on its network: none.
  EXPECT_FALSE(GatewayAndSelfFrom({Addr::Parse("198.51.100.1").value(), {}},
                                  MakeState({{"eth0", true, {"198.51.100.5/24"}}})));
  EXPECT_FALSE(GatewayAndSelfFrom({Addr::Parse("172.16.0.1").value(), {}}, st));
}

}  // namespace
}  // namespace netmon
