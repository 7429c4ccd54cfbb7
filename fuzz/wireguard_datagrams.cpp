// UDP datagrams arriving at a WireGuard device that has a key and one peer:
// handshake initiations and responses, cookie replies and transport data, as
// they come, each from the same source.
#include <cstdint>
#include <memory>
#include <vector>

#include "wireguard/device.h"

namespace {

struct Source : wireguard::Endpoint {
  std::string DstToString() const override { return "198.51.100.7:41641"; }
  std::vector<uint8_t> DstToBytes() const override { return {198, 51, 100, 7, 0xa2, 0x69}; }
};

struct NullBind : wireguard::Bind {
  util::Error Send(std::span<const std::span<uint8_t>>, const wireguard::EndpointPtr&, size_t) override { return {}; }
  util::Result<wireguard::EndpointPtr> ParseEndpoint(std::string_view) override {
    return util::Error::New("not used");
  }
};

struct Rig {
  Rig() {
    device.SetPrivateKey(wireguard::GeneratePrivateKey());
    const wireguard::Key peer = wireguard::PublicKeyOf(wireguard::GeneratePrivateKey());
    device.SetPeerLookupFunc([peer](const wireguard::Key& k) -> std::optional<wireguard::PeerConfig> {
      if (k != peer) return std::nullopt;
      return wireguard::PeerConfig{{*wireguard::Prefix::Parse("100.64.0.2/32")}, {}, std::make_shared<Source>()};
    });
    (void)device.Up();
  }
  NullBind bind;
  wireguard::Device device{bind};
  wireguard::EndpointPtr source = std::make_shared<Source>();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  std::vector<uint8_t> datagram(data, data + size);  // opened in place
  (void)rig.device.Receive(datagram, rig.source);
  return 0;
}
