/*
 * Unit tests for the wgcfg conversions. They use a FakeBind that records each endpoint text it is
 * asked to parse and can be told to refuse, plus backends built from local maps or lambdas. The
 * tests check config equality, key selection from a network map, and that the peer lookup asks the
 * backend before the bind. They also check that SyncDevicePeer updates or removes only peers a
 * real device has created from outbound packets, and that destination lookup converts the address
 * on every call.
 */
#include "wgengine/wgcfg/wgcfg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "wireguard/crypto.h"
#include "wireguard/key.h"

namespace wgcfg {
namespace {

namespace netip = util::netip;

// The parse result is dereferenced without a check, so every literal passed here must be a valid
// prefix.
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

TEST(Config, Equal) {
  key::NodePrivate k1 = key::NewNode(), k2 = key::NewNode();
  Config a;
  a.PrivateKey = k1;
  a.Addresses = {P("100.64.0.1/32"), P("fd7a:115c:a1e0::1/128")};
  Config same = a.Clone();
  Config other_key = a;
  other_key.PrivateKey = k2;
  Config reordered = a;
  // The same two addresses in reverse order must compare unequal.
  std::swap(reordered.Addresses[0], reordered.Addresses[1]);
  Config fewer = a;
  fewer.Addresses.pop_back();

  EXPECT_TRUE(Equal(&a, &same));
  EXPECT_FALSE(Equal(&a, &other_key));
  EXPECT_FALSE(Equal(&a, &reordered));
  EXPECT_FALSE(Equal(&a, &fewer));
  EXPECT_TRUE(Equal(nullptr, nullptr));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_FALSE(Equal(nullptr, &a));
  // Two default configs, with zero keys and no addresses, are equal.
  EXPECT_TRUE(Config().Equal(Config()));
}

TEST(Config, FromNetworkMapUsesOnlyTheMapsKey) {
  key::NodePrivate mine = key::NewNode();
  netmap::NetworkMap nm;
  nm.NodeKey = mine.Public();
  nm.SelfNode.Addresses = {P("fd7a:115c:a1e0::1/128"), P("100.64.0.1/32")};

  Config c = FromNetworkMap(nm, mine);
  EXPECT_TRUE(c.PrivateKey == mine);
  EXPECT_EQ(c.Addresses, nm.SelfNode.Addresses);

  // A persisted key that is not the map's node key is never used.
  Config stale = FromNetworkMap(nm, key::NewNode());
  EXPECT_TRUE(stale.PrivateKey.IsZero());
  // The addresses still come from the map even when the key is dropped.
  EXPECT_EQ(stale.Addresses, nm.SelfNode.Addresses);
}

class FakeEndpoint : public wireguard::Endpoint {
 public:
  explicit FakeEndpoint(std::string text) : text_(std::move(text)) {}
  std::string DstToString() const override { return text_; }
  // The byte form is just the text's bytes, which is enough for tests that only compare endpoints.
  std::vector<uint8_t> DstToBytes() const override { return {text_.begin(), text_.end()}; }

 private:
  std::string text_;
};

class FakeBind : public wireguard::Bind {
 public:
  util::Error Send(std::span<const std::span<uint8_t>>, const wireguard::EndpointPtr&, size_t) override { return {}; }
  util::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view text) override {
    // Each call is recorded before the refusal check, so refused parses still appear in `parsed`.
    parsed.emplace_back(text);
    if (refuse) return util::Error::New("no such peer in the magic socket");
    return wireguard::EndpointPtr(std::make_shared<FakeEndpoint>(std::string(text)));
  }
  std::vector<std::string> parsed;
  bool refuse = false;
};

TEST(PeerLookup, AsksTheBackendAndTheBind) {
  key::NodePublic known = key::NewNode().Public();
  key::NodePublic unknown = key::NewNode().Public();
  PeerConfigFunc backend = [&](const key::NodePublic& k) -> std::optional<PeerConfig> {
    if (k != known) return std::nullopt;
    PeerConfig pc;
    pc.AllowedIPs = {P("10.0.0.0/24"), P("100.64.0.2/32"), P("fd7a:115c:a1e0::2/128")};
    return pc;
  };
  FakeBind bind;
  std::vector<std::string> lines;
  wireguard::PeerLookupFunc lookup =
      NewPeerLookupFunc(util::Logf([&](std::string_view l) { lines.emplace_back(l); }), backend, bind);

  EXPECT_FALSE(lookup(unknown.Raw()).has_value());
  // The backend refused the unknown peer, so the bind was never asked.
  EXPECT_TRUE(bind.parsed.empty());

  std::optional<wireguard::PeerConfig> got = lookup(known.Raw());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(bind.parsed.size(), 1u);
  // The endpoint text is the key in untyped hex, and FakeEndpoint echoes it back.
  EXPECT_EQ(bind.parsed[0], known.UntypedHexString());
  EXPECT_EQ(got->Endpoint->DstToString(), known.UntypedHexString());
  std::vector<std::string> allowed;
  for (const auto& p : got->AllowedIPs) allowed.push_back(p.String());
  EXPECT_EQ(allowed, (std::vector<std::string>{"10.0.0.0/24", "100.64.0.2/32", "fd7a:115c:a1e0::2/128"}));
  EXPECT_TRUE(wireguard::IsZero(got->PresharedKey));

  bind.refuse = true;
  EXPECT_FALSE(lookup(known.Raw()).has_value());
  // Exactly one line is logged, with the key cut to its first 16 hex digits, which are the 8 bytes
  // the lookup prints.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "wgcfg: failed to parse endpoint for peer " + known.UntypedHexString().substr(0, 16) +
                          ": no such peer in the magic socket");
}

// An IPv4 packet header from `src` to `dst`.
std::vector<uint8_t> Packet(const char* src, const char* dst) {
  // The buffer is zero-filled and 28 bytes long; the source address goes at offset 12 and the
  // destination at 16.
  std::vector<uint8_t> p(28, 0);
  p[0] = 0x45;
  p[3] = 28;
  p[9] = 17;
  auto s = *netip::Addr::Parse(src), d = *netip::Addr::Parse(dst);
  std::copy_n(s.As4().begin(), 4, p.begin() + 12);
  std::copy_n(d.As4().begin(), 4, p.begin() + 16);
  return p;
}

TEST(PeerLookup, SyncDevicePeer) {
  key::NodePublic a = key::NewNode().Public(), b = key::NewNode().Public(), c = key::NewNode().Public();
  std::map<key::NodePublic, std::vector<netip::Prefix>> known = {
      {a, {P("100.64.0.1/32")}}, {b, {P("100.64.0.2/32")}}, {c, {P("100.64.0.3/32")}}};
  PeerConfigFunc backend = [&](const key::NodePublic& k) -> std::optional<PeerConfig> {
    auto it = known.find(k);
    if (it == known.end()) return std::nullopt;
    PeerConfig pc;
    pc.AllowedIPs = it->second;
    return pc;
  };
  FakeBind bind;
  wireguard::Device device(bind);
  device.SetPrivateKey(wireguard::GeneratePrivateKey());
  device.SetPeerLookupFunc(NewPeerLookupFunc({}, backend, bind));
  device.SetPeerByDestinationFunc(NewPeerByDestinationFunc([&](const netip::Addr& dst) -> std::optional<key::NodePublic> {
    for (const auto& [k, pfxs] : known) {
      // Only each peer's first prefix is matched, which suffices because every destination sent
      // here falls in a peer's initial /32.
      if (pfxs.front().Contains(dst)) return k;
    }
    return std::nullopt;
  }));
  // Up returns an error value, and falsy means the device came up.
  ASSERT_FALSE(device.Up());
  // The device creates a and b when packets must go to them.
  for (const char* dst : {"100.64.0.1", "100.64.0.2"}) {
    auto pkt = Packet("100.64.0.99", dst);
    // Each send finds the destination's peer by address, and the device creates that peer through
    // the lookup function.
    device.SendPacket(pkt);
  }
  ASSERT_TRUE(device.HasPeer(a.Raw()));
  ASSERT_TRUE(device.HasPeer(b.Raw()));

  known[a] = {P("10.0.0.0/24"), P("100.64.0.1/32")};
  known.erase(b);
  // At this point a has new allowed IPs, b is unknown to the backend, and c was never created by
  // the device.
  SyncDevicePeer(device, backend, a);
  SyncDevicePeer(device, backend, b);
  SyncDevicePeer(device, backend, c);
  EXPECT_TRUE(device.HasPeer(a.Raw()));
  EXPECT_FALSE(device.HasPeer(b.Raw()));
  EXPECT_FALSE(device.HasPeer(c.Raw()));  // left to be created on demand
  // A null PeerConfigFunc changes nothing, so a survives.
  SyncDevicePeer(device, nullptr, a);
  EXPECT_TRUE(device.HasPeer(a.Raw()));

  device.Close();
}

TEST(PeerLookup, ByDestination) {
  key::NodePublic k = key::NewNode().Public();
  std::vector<std::string> asked;
  wireguard::PeerByDestinationFunc f = NewPeerByDestinationFunc([&](const netip::Addr& dst) -> std::optional<key::NodePublic> {
    asked.push_back(dst.String());
    if (dst.String() == "100.64.0.2") return k;
    return std::nullopt;
  });
  auto src = *wireguard::IPAddr::Parse("100.64.0.1");
  auto got = f(src, *wireguard::IPAddr::Parse("100.64.0.2"), {});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, k.Raw());
  EXPECT_FALSE(f(src, *wireguard::IPAddr::Parse("fd7a:115c:a1e0::9"), {}).has_value());
  // Both destinations reach the lookup in order, the IPv6 one included, which shows f keeps no
  // cache.
  EXPECT_EQ(asked, (std::vector<std::string>{"100.64.0.2", "fd7a:115c:a1e0::9"}));
}

}  // namespace
}  // namespace wgcfg
