// A port mapping on the gateway, and the exchange that obtains one over
// NAT-PMP or PCP as a state machine: it says what to send, takes every
// answer and tells when the mapping is complete or cannot be had.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/portmapper/pxp.h"
#include "net/portmapper/upnp_desc.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace portmapper {

using Clock = std::chrono::steady_clock;

enum class MappingType { PMP, PCP, UPnP };
// "pmp", "pcp", "upnp".
std::string ToString(MappingType t);

struct PortMapping {
  MappingType Type = MappingType::PMP;
  util::netip::AddrPort Gateway;  // NAT-PMP/PCP: port 5351; UPnP: the address only
  util::netip::AddrPort External;
  util::netip::AddrPort Internal;
  Clock::time_point RenewAfter;
  Clock::time_point GoodUntil;
  uint32_t Epoch = 0;  // NAT-PMP and PCP
  PCPNonce Nonce{};    // PCP
  // UPnP: the device and the control service the mapping was made with.
  UPnPDevice Device;
  UPnPService Service;
  // The text of log lines, times in Unix seconds taken from `wallNow`.
  std::string MappingDebug(Clock::time_point now, int64_t wallNowUnix) const;
};

// The request that releases a NAT-PMP or PCP mapping.
std::vector<uint8_t> ReleaseRequest(const PortMapping& m, const util::netip::Addr& myIP);

// Obtains one NAT-PMP or PCP mapping of `LocalPort`.
class pxpMapExchange {
 public:
  struct Params {
    bool UsePCP = false;
    util::netip::AddrPort Gateway;  // where requests go and answers must come from
    util::netip::Addr MyIP;
    uint16_t LocalPort = 0;
    uint16_t PrevPort = 0;  // the external port to ask for again, 0 for any
    PCPNonce Nonce{};
    util::netip::Addr KnownPublicIP;  // NAT-PMP: the gateway's address, when recently learned
  };
  enum class Step { Pending, Mapped, Failed };

  pxpMapExchange(Params p, util::Logf logf) : p_(std::move(p)), logf_(std::move(logf)) {}
  // The datagrams to send to the gateway, in order.
  std::vector<std::vector<uint8_t>> Requests() const;
  // Takes one datagram received from `src`.
  Step Receive(const util::netip::AddrPort& src, std::span<const uint8_t> pkt, Clock::time_point now);
  // After Mapped: the mapping. After Failed: why (the cause of a NoMappingError).
  const PortMapping& Result() const { return m_; }
  const util::Error& Err() const { return err_; }

 private:
  Step fail(util::Error e) {
    err_ = std::move(e);
    return Step::Failed;
  }
  Params p_;
  util::Logf logf_;
  PortMapping m_;
  util::Error err_;
  util::netip::Addr publicIP_;
  bool havePort_ = false;
};

}  // namespace portmapper
