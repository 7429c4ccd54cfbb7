// The port mapper: asks the default gateway to forward a public UDP port to
// the magic socket's local port, with whichever of NAT-PMP, PCP and UPnP IGD
// it speaks. The network check calls Probe to learn which protocols answer;
// endpoint discovery calls GetCachedMappingOrStartCreatingOne, which hands out
// the current mapping and obtains or renews one in the background.
//
// Everything runs on the node's loop; the UPnP library's blocking calls run
// on a worker thread and their results come back to the loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "net/netmon/monitor.h"
#include "net/portmapper/mapping.h"
#include "net/portmapper/ssdp.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/eventbus/eventbus.h"
#include "util/logger.h"
#include "util/netip/netip.h"
#include "util/time.h"

namespace portmapper {

namespace asio = boost::asio;

struct DebugKnobs {
  bool VerboseLogs = false;
  // Each answers whether that protocol (or all port mapping) is off now.
  std::function<bool()> DisableUPnPFunc, DisablePMPFunc, DisablePCPFunc, DisableAll;
};

struct ProbeResult {
  bool PCP = false;
  bool PMP = false;
  bool UPnP = false;
};

// Published on the event bus after every new mapping.
struct Mapping {
  util::netip::AddrPort External;
  std::string Type;  // "pmp", "pcp", "upnp"
  util::Time GoodUntil;
};

// "port mapping is disabled"
const util::Error& ErrDisabled();
// "skipping portmap; gateway range likely lacks support"
const util::Error& ErrGatewayRange();
// "skipping portmap; no IPv6 support for portmapping"
const util::Error& ErrGatewayIPv6();
// A creation that found no mapping: "no NAT mapping available: %v".
struct NoMappingError {};
bool IsNoMappingError(const util::Error& e);

using GatewayFunc = std::function<std::optional<netmon::GatewayAndSelf>()>;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails with "nil EventBus" or "nil NetMon". The environment switches
  // LX_DISABLE_PORTMAPPER and LX_DISABLE_UPNP turn all or UPnP off.
  static util::Result<std::shared_ptr<Client>> New(asio::any_io_executor executor,
                                                   std::shared_ptr<eventbus::Bus> bus, util::Logf logf,
                                                   netmon::Monitor* netMon, DebugKnobs debug,
                                                   std::function<void()> onChange = nullptr);
  ~Client();

  // Replaces the gateway lookup (default: the link monitor's).
  void SetGatewayLookupFunc(GatewayFunc f) { ipAndGateway_ = std::move(f); }
  // Talks to other ports than 5351 and 1900 (tests).
  void SetTestPorts(uint16_t pxp, uint16_t upnp) {
    testPxPPort_ = pxp;
    testUPnPPort_ = upnp;
  }

  // Which protocols the gateway answers, within 250 ms.
  asio::awaitable<util::Result<ProbeResult>> Probe(util::Context ctx);
  // The current mapping's external endpoint, renewing it when due; with
  // none, starts creating one and returns nothing.
  std::optional<util::netip::AddrPort> GetCachedMappingOrStartCreatingOne();
  bool HaveMapping() const;
  void SetLocalPort(uint16_t port);
  void NoteNetworkDown();
  void Close();

  // The creation task, awaitable (tests; the mapper starts it itself).
  asio::awaitable<util::Result<util::netip::AddrPort>> createOrGetMapping(util::Context ctx);

 private:
  Client(asio::any_io_executor executor, util::Logf logf, DebugKnobs debug);
  bool disableAll() const;
  bool disabled(const std::function<bool()>& f) const { return f && f(); }
  bool upnpDisabled() const;
  uint16_t pxpPort() const { return testPxPPort_ ? testPxPPort_ : kPxPPort; }
  uint16_t upnpPort() const { return testUPnPPort_ ? testUPnPPort_ : kSSDPPort; }
  std::optional<netmon::GatewayAndSelf> gatewayAndSelfIP();
  void invalidateMappings(bool release);
  void releaseMapping(const PortMapping& m);
  void startCreate();
  static asio::awaitable<void> createMapping(std::shared_ptr<Client> self);
  asio::awaitable<util::Result<util::netip::AddrPort>> getUPnPPortMapping(util::Context ctx,
                                                                          const netmon::GatewayAndSelf& gs,
                                                                          uint16_t prevPort);
  asio::awaitable<util::Result<PortMapping>> tryUPnPDevice(util::Context ctx, const UPnPDevice& dev,
                                                           const netmon::GatewayAndSelf& gs, uint16_t prevPort);
  bool recent(std::optional<Clock::time_point> t) const;
  void handleProbeAnswer(const util::netip::AddrPort& src, std::span<const uint8_t> pkt,
                         const netmon::GatewayAndSelf& gs, ProbeResult& res, bool& pcpHeard,
                         std::vector<UPnPDiscoResponse>& metas);
  void publish(const PortMapping& m);
  void keepUPnPMetas(std::vector<UPnPDiscoResponse> metas);
  static asio::awaitable<void> lingerForSSDP(std::shared_ptr<Client> self, asio::ip::udp::socket sock,
                                             netmon::GatewayAndSelf gs);

  asio::any_io_executor executor_;
  util::Logf logf_;
  DebugKnobs debug_;
  std::shared_ptr<eventbus::Client> pubClient_;
  std::shared_ptr<eventbus::Publisher<Mapping>> updates_;
  std::function<void()> onChange_;
  GatewayFunc ipAndGateway_;
  uint16_t testPxPPort_ = 0, testUPnPPort_ = 0;

  bool runningCreate_ = false;
  util::netip::Addr lastMyIP_, lastGW_;
  bool closed_ = false;
  std::optional<Clock::time_point> lastProbe_;
  util::netip::Addr pmpPubIP_;
  std::optional<Clock::time_point> pmpPubIPTime_;
  uint32_t pmpLastEpoch_ = 0;
  std::optional<Clock::time_point> pcpSawTime_;
  uint32_t pcpLastEpoch_ = 0;
  std::optional<Clock::time_point> uPnPSawTime_;
  std::vector<UPnPDiscoResponse> uPnPMetas_;
  uint16_t localPort_ = 0;
  std::optional<PortMapping> mapping_;
  util::Context ctx_;  // ends at Close
};

}  // namespace portmapper
