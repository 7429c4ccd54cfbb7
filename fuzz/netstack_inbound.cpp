// Packets from peers into the userspace TCP/IP stack, which accepts every
// TCP and UDP flow to its addresses. The input is a sequence of packets,
// each preceded by its 2-byte big-endian length, so that one input can open
// a flow and go on with it.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "wgengine/netstack/stack.h"
#include "wgengine/netstack/udp_conn.h"

namespace {

struct Rig {
  Rig() {
    stack = *netstack::Stack::Create(io.get_executor());
    stack->SetAddresses({*util::netip::Prefix::Parse("100.64.0.1/32"),
                         *util::netip::Prefix::Parse("fd7a:115c:a1e0::1/128")});
    stack->SetOutbound([](std::span<const uint8_t>) {});
    stack->SetTCPFlowHandler([this](util::netip::AddrPort, util::netip::AddrPort) -> netstack::TCPFlowDecision {
      return netstack::TCPHandler([this](std::unique_ptr<util::Conn> c) { Keep(tcp, std::move(c)); });
    });
    stack->SetUDPFlowHandler([this](util::netip::AddrPort, util::netip::AddrPort) -> netstack::UDPHandler {
      return [this](std::unique_ptr<netstack::UDPConn> c) { Keep(udp, std::move(c)); };
    });
  }
  // A bounded number of flows of each kind stay open; the oldest goes for a
  // new one.
  template <class T>
  static void Keep(std::vector<std::unique_ptr<T>>& open, std::unique_ptr<T> c) {
    if (open.size() >= 64) open.erase(open.begin());
    open.push_back(std::move(c));
  }
  boost::asio::io_context io;
  std::shared_ptr<netstack::Stack> stack;
  std::vector<std::unique_ptr<util::Conn>> tcp;
  std::vector<std::unique_ptr<netstack::UDPConn>> udp;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig rig;
  while (size >= 2) {
    const size_t n = std::min<size_t>(size_t(data[0]) << 8 | data[1], size - 2);
    rig.stack->InjectInbound(std::span<const uint8_t>(data + 2, n));
    data += 2 + n;
    size -= 2 + n;
  }
  rig.io.poll();
  return 0;
}
