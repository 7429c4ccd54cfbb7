// Windows has no ICMP socket that this process may open without
// administrator rights, and its echo API blocks a thread per request; the
// network check does without the ICMP fallback there.
#include "net/netcheck/pinger.h"
#include "util/format.h"

namespace netcheck {

struct Pinger::impl {};

Pinger::Pinger(std::unique_ptr<impl> p) : impl_(std::move(p)) {}
Pinger::~Pinger() = default;

util::Result<std::shared_ptr<Pinger>> Pinger::Open(boost::asio::any_io_executor) {
  return util::Errorf("the ICMP fallback is not available on Windows");
}

boost::asio::awaitable<util::Result<Duration>> Pinger::Send(util::Context, util::netip::Addr,
                                                            std::span<const uint8_t>) {
  co_return util::Errorf("the ICMP fallback is not available on Windows");
}

}  // namespace netcheck
