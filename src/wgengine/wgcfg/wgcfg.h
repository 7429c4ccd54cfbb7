// The WireGuard device configuration: the node's own key and addresses only.
// Peers are never listed; the device creates each on demand through a lookup
// function (NewPeerLookupFunc) that asks the backend for the peer's
// allowed IPs.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "types/key/node.h"
#include "types/netmap/netmap.h"
#include "util/logger.h"
#include "util/netip/netip.h"
#include "wireguard/bind.h"
#include "wireguard/device.h"

namespace wgcfg {

struct Config {
  key::NodePrivate PrivateKey;
  std::vector<util::netip::Prefix> Addresses;  // the node's own, in map order

  // The private keys compare in constant time; the addresses in order.
  bool Equal(const Config& other) const;
  Config Clone() const { return *this; }
};

// Both absent, or both present and Equal.
bool Equal(const Config* a, const Config* b);

// The configuration for a network map: the addresses of the self node, and
// `node_private` only when its public key is the map's node key (the zero
// key otherwise, so a stale key is never used).
Config FromNetworkMap(const netmap::NetworkMap& nm, const key::NodePrivate& node_private);

// One peer as handed to the device.
struct PeerConfig {
  std::vector<util::netip::Prefix> AllowedIPs;
  std::array<uint8_t, 32> PresharedKey{};  // always zero here
};

// A peer's configuration, or nothing for a peer that is not known.
using PeerConfigFunc = std::function<std::optional<PeerConfig>(const key::NodePublic& peer)>;
// The peer that must receive packets for a destination, if any.
using PeerByIPFunc = std::function<std::optional<key::NodePublic>(const util::netip::Addr& dst)>;

// The device's lookup: the peer's configuration with the endpoint the bind
// makes of the key (as 64 lower-case hex digits). A peer that is unknown, or
// whose endpoint the bind refuses (logged), does not exist for the device.
// `bind` must outlive the returned function.
wireguard::PeerLookupFunc NewPeerLookupFunc(util::Logf logf, PeerConfigFunc peer_config, wireguard::Bind& bind);

// Brings the device's entry for `peer` in line with `peer_config` after its
// allowed IPs changed: a known peer the device already has gets the new
// allowed IPs and preshared key, an unknown one is removed. Peers the device
// has not created are left to be created on demand.
void SyncDevicePeer(wireguard::Device& device, const PeerConfigFunc& peer_config, const key::NodePublic& peer);

// The device's choice of peer for an outbound packet, by its destination.
wireguard::PeerByDestinationFunc NewPeerByDestinationFunc(PeerByIPFunc lookup);

// Conversions between the two address types.
wireguard::Prefix ToDevicePrefix(const util::netip::Prefix& p);
util::netip::Addr FromDeviceAddr(const wireguard::IPAddr& a);

}  // namespace wgcfg
