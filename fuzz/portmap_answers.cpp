// Datagrams from the gateway's NAT-PMP/PCP port: parsed as the probe and the
// mapping exchange read them. An exchange that completes must have obtained
// a mapping of the requested port from the gateway.
#include <cstdint>
#include <span>

#include "net/portmapper/mapping.h"
#include "net/portmapper/pxp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pm = portmapper;
  std::span<const uint8_t> in(data, size);
  if (auto r = pm::ParsePMPResponse(in)) (void)r->String();
  if (auto r = pm::ParsePCPResponse(in)) (void)r->String();
  if (auto r = pm::ParsePCPMapResponse(in)) {
    if (r->Header.OpCode != 129) __builtin_trap();
  }
  const auto gw = *util::netip::AddrPort::Parse("192.168.1.1:5351");
  for (bool pcp : {false, true}) {
    pm::pxpMapExchange::Params p;
    p.UsePCP = pcp;
    p.Gateway = gw;
    p.MyIP = *util::netip::Addr::Parse("192.168.1.7");
    p.LocalPort = 41641;
    if (size >= 36) std::copy(data + 24, data + 36, p.Nonce.begin());
    pm::pxpMapExchange ex(p, {});
    // The datagram twice: a NAT-PMP mapping may wait for a second answer.
    auto step = ex.Receive(gw, in, pm::Clock::now());
    if (step == pm::pxpMapExchange::Step::Pending) step = ex.Receive(gw, in, pm::Clock::now());
    if (step == pm::pxpMapExchange::Step::Mapped && ex.Result().Internal.port() != 41641) __builtin_trap();
  }
  return 0;
}
