// Dialling several addresses of one name in a staggered race.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/netip/netip.h"

namespace dnscache {

namespace asio = boost::asio;

using DialOneFunc = std::function<asio::awaitable<util::Result<std::unique_ptr<util::Conn>>>(
    util::Context ctx, util::netip::AddrPort target)>;

// The order of a race: IPv6 and IPv4 alternately, IPv6 first, then the rest
// of the longer family.
std::vector<util::netip::AddrPort> RaceOrder(const std::vector<util::netip::AddrPort>& targets);

// Dials `targets` in RaceOrder: the first attempt at once, each further one
// when `stagger` has passed since the previous start or as soon as an attempt
// has failed. The first connection wins and the other attempts are cancelled
// (a late connection is closed); when every attempt fails, the first error;
// when `ctx` ends first, its error.
asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> RaceDial(util::Context ctx,
                                                                    std::vector<util::netip::AddrPort> targets,
                                                                    DialOneFunc dial,
                                                                    std::chrono::milliseconds stagger);

}  // namespace dnscache
