// The network check: measures how this node reaches the relay regions of
// the relay map (UDP at all, over IPv4 and IPv6, its public endpoints, whether
// the NAT maps each destination to a new port, the latency to each region)
// and picks the home region, with hysteresis over five minutes of reports.
//
// STUN requests go out through the owner's sockets (SendPacket) and the
// owner hands every STUN packet it receives to ReceiveSTUNPacket. When UDP
// gets no answer at all, HTTPS (and ICMP) latencies stand in.
//
// Everything runs on one loop; at most one report is in progress.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lantcfg/zezemap.h"
#include "net/netcheck/plan.h"
#include "net/netcheck/report.h"
#include "net/netmon/monitor.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"
#include "util/time.h"

namespace netcheck {

namespace asio = boost::asio;

struct GetReportOpts {
  // The time of the last traffic through the relay connection of a region
  // (zero: none); absent: no traffic anywhere.
  std::function<util::Time(int region)> GetLastZEZEActivity;
  bool OnlyTCP443 = false;  // measure over HTTPS only
  bool OnlySTUN = false;    // no HTTPS or ICMP fallback
};

// Which port-mapping protocols the gateway answered.
struct PortMapServices {
  bool UPnP = false;
  bool PMP = false;
  bool PCP = false;
};
// Asks the gateway which port-mapping protocols it speaks. An error wrapping
// ErrGatewayRange() is normal on networks without such a gateway.
using PortMapProber = std::function<asio::awaitable<util::Result<PortMapServices>>(util::Context ctx)>;
const util::Error& ErrGatewayRange();

// Sends one datagram; the number of bytes sent or the error.
using SendPacketFunc = std::function<util::Result<size_t>(std::span<const uint8_t>, const util::netip::AddrPort&)>;

// Measures the HTTPS latency to a region: the latency and the address the
// connection reached.
struct HTTPSLatency {
  Duration latency{};
  util::netip::Addr addr;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(asio::any_io_executor executor);
  ~Client();

  // Set by the owner before the first report.
  netmon::Monitor* NetMon = nullptr;  // required
  bool Verbose = false;
  util::Logf Logf;
  std::function<util::Time()> TimeNow;  // empty: the wall clock
  SendPacketFunc SendPacket;            // empty: nothing is sent
  bool SkipExternalNetwork = false;
  PortMapProber PortMapper;  // optional
  bool UseDNSCache = false;  // keep the last good answer for relay host names
  std::string TLSExtraRootsPEM;  // extra roots for the HTTPS fallback

  // Runs one check against `dm` (at most 5 s). Errors only for misuse.
  asio::awaitable<util::Result<Report>> GetReport(util::Context ctx, const lantcfg::ZEZEMap* dm,
                                                  GetReportOpts opts = {});
  // Every STUN packet the owner receives.
  void ReceiveSTUNPacket(std::span<const uint8_t> packet, const util::netip::AddrPort& src);
  // Favours `region` as home in later reports (0: none).
  void SetForcePreferredZEZE(int region) { forcePreferredZEZE_ = region; }
  // The next report measures every region again.
  void MakeNextReportFull() { nextFull_ = true; }
  // Region → smallest latency over the reports of the last five minutes.
  RegionLatency RecentRegionLatency() const;

 private:
  struct reportState;

  util::Time now() const;
  static asio::awaitable<void> runProbe(std::shared_ptr<reportState> rs, Probe probe, util::Context setCtx);
  asio::awaitable<util::Result<util::netip::AddrPort>> nodeAddrPort(util::Context ctx, const lantcfg::ZEZENode& n,
                                                                    ProbeProto proto);
  void addNodeLatency(reportState& rs, const lantcfg::ZEZENode& node, const util::netip::AddrPort& ipp, Duration d);
  asio::awaitable<void> measureFallbacks(std::shared_ptr<reportState> rs);
  asio::awaitable<void> measureICMP(std::shared_ptr<reportState> rs, std::vector<const lantcfg::ZEZERegion*> regions);
  Report finishAndStoreReport(reportState& rs);
  void addReportHistoryAndSetPreferredZEZE(reportState& rs, Report& r);
  void noteLatency(Report& r, int region, Duration d, bool v6);

  asio::any_io_executor executor_;
  int forcePreferredZEZE_ = 0;
  bool nextFull_ = false;
  std::map<util::Time, Report> prev_;  // history by report time
  std::optional<Report> last_;
  util::Time lastFull_;
  std::shared_ptr<reportState> curState_;
  // Relay host name → its last good addresses (UseDNSCache).
  std::map<std::string, std::vector<util::netip::Addr>> dnsCache_;
};

// HTTPS latency to the first node of `region` that answers: the time until
// the response to GET /zeze/latency-check arrives.
asio::awaitable<util::Result<HTTPSLatency>> MeasureHTTPSLatency(util::Context ctx, const lantcfg::ZEZERegion& region,
                                                                const std::string& extraRootsPEM);

}  // namespace netcheck
