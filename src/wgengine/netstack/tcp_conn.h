// Mesh TCP connections: lwIP TCP connections as util::Conn. Reads hand back
// exactly what the reader consumed to lwIP's receive window, and writes wait
// for room in lwIP's send buffer, so nothing is buffered without bound.
// Everything runs on the stack's thread.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/netip/netip.h"

struct tcp_pcb;
struct netif;

namespace netstack {

// Wraps an established connection; the connection owns `pcb` from now on.
std::unique_ptr<util::Conn> AdoptTCP(boost::asio::any_io_executor executor, tcp_pcb* pcb);

// Opens a connection from `local` (port chosen by the stack) to `remote`
// through `netif`. Errors read "dial tcp 100.64.0.2:80: connect: connection
// refused" and the like.
boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialTCP(util::Context ctx, netif* netif,
                                                                         util::netip::Addr local,
                                                                         util::netip::AddrPort remote);

}  // namespace netstack
