/*
 * Converts between the node's own configuration and the WireGuard device's view of it. A Config
 * holds only the private key and the node's own addresses. Peers come from closures that wrap a
 * backend PeerConfigFunc, which the device asks when it looks up a peer by key or by a packet's
 * destination, and SyncDevicePeer pushes later changes to peers the device already holds. All of
 * these share the address conversion between the two prefix types.
 */
#include "wgengine/wgcfg/wgcfg.h"

#include <span>
#include <utility>

#include "wireguard/key.h"

namespace wgcfg {

namespace netip = util::netip;

bool Config::Equal(const Config& other) const {
  // Both keys are compared in full, whatever the addresses.
  bool keys = PrivateKey.Equal(other.PrivateKey);
  // Addresses compare element by element in order, so the same set in a different order is
  // unequal.
  return keys && Addresses == other.Addresses;
}

bool Equal(const Config* a, const Config* b) {
  // When at least one pointer is null, the two are equal only if both are null.
  if (!a || !b) return a == b;
  return a->Equal(*b);
}

Config FromNetworkMap(const netmap::NetworkMap& nm, const key::NodePrivate& node_private) {
  Config cfg;
  // Otherwise PrivateKey keeps its default zero key; the addresses are copied either way.
  if (!node_private.IsZero() && node_private.Public() == nm.NodeKey) cfg.PrivateKey = node_private;
  cfg.Addresses = nm.SelfNode.Addresses;
  return cfg;
}

wireguard::Prefix ToDevicePrefix(const netip::Prefix& p) {
  wireguard::Prefix out;
  netip::Addr a = p.addr();
  if (a.Is4()) {
    auto b = a.As4();
    out.addr = wireguard::IPAddr::V4(b);
  } else if (a.Is6()) {
    out.addr = wireguard::IPAddr::V6(a.As16());
  }
  out.bits = p.bits();
  return out;
}

namespace {

std::vector<wireguard::Prefix> ToDevicePrefixes(const std::vector<netip::Prefix>& pfxs) {
  std::vector<wireguard::Prefix> out;
  out.reserve(pfxs.size());
  for (const netip::Prefix& p : pfxs) out.push_back(ToDevicePrefix(p));
  return out;
}

}  // namespace

netip::Addr FromDeviceAddr(const wireguard::IPAddr& a) {
  if (a.version == 4) return netip::Addr::V4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
  if (a.version == 6) return netip::Addr::V6(a.bytes);
  // Any other version yields a default Addr.
  return netip::Addr();
}

wireguard::PeerLookupFunc NewPeerLookupFunc(util::Logf logf, PeerConfigFunc peer_config, wireguard::Bind& bind) {
  return [logf = std::move(logf), peer_config = std::move(peer_config),
          &bind](const wireguard::Key& public_key) -> std::optional<wireguard::PeerConfig> {
    // The backend is asked first, so an unknown peer never reaches the bind.
    std::optional<PeerConfig> pc = peer_config(key::NodePublicFromRaw32(public_key));
    if (!pc) return std::nullopt;
    util::Result<wireguard::EndpointPtr> ep = bind.ParseEndpoint(wireguard::KeyToHex(public_key));
    if (!ep.ok()) {
      // Only the first 8 key bytes are logged, which print as 16 hex digits.
      logf("wgcfg: failed to parse endpoint for peer %x: %v", std::span<const uint8_t>(public_key.data(), 8),
           ep.error());
      return std::nullopt;
    }
    wireguard::PeerConfig out;
    out.AllowedIPs = ToDevicePrefixes(pc->AllowedIPs);
    out.PresharedKey = pc->PresharedKey;
    out.Endpoint = std::move(*ep);
    return out;
  };
}

void SyncDevicePeer(wireguard::Device& device, const PeerConfigFunc& peer_config, const key::NodePublic& peer) {
  // An empty function leaves the device untouched.
  if (!peer_config) return;
  const wireguard::Key& raw = peer.Raw();
  std::optional<PeerConfig> pc = peer_config(peer);
  if (!pc) {
    device.RemovePeer(raw);
    return;
  }
  device.UpdatePeer(raw, ToDevicePrefixes(pc->AllowedIPs), pc->PresharedKey);
}

wireguard::PeerByDestinationFunc NewPeerByDestinationFunc(PeerByIPFunc lookup) {
  return [lookup = std::move(lookup)](const wireguard::IPAddr&, const wireguard::IPAddr& dst,
                                      std::span<const uint8_t>) -> std::optional<wireguard::Key> {
    std::optional<key::NodePublic> k = lookup(FromDeviceAddr(dst));
    if (!k) return std::nullopt;
    return k->Raw();
  };
}

}  // namespace wgcfg
