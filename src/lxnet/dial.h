// Dialling from the embedded node: wait until the backend runs, then dial
// through the node's dialer, which takes mesh names and addresses into the
// userspace stack; and the mesh hooks that bind stack connections to the
// node's own addresses. Which node owns an address and what a mesh name
// stands for the dialer asks the backend's peer index.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ipn/state.h"
#include "lantcfg/node.h"
#include "lxnet/listeners.h"
#include "net/lxdial/dialer.h"
#include "types/netmap/netmap.h"
#include "util/conn.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/netip/netip.h"
#include "wgengine/netstack/impl.h"

namespace lxnet {

// What waiting for the running state needs from the backend.
struct BackendState {
  // The current state.
  std::function<ipn::State()> State;
  // Completes once a notification carries a state other than `current`
  // (with that state), or with the context's error.
  std::function<boost::asio::awaitable<util::Result<ipn::State>>(util::Context ctx, ipn::State current)> NextState;
};

// Returns once the backend runs. While it logs in or starts, waits (bounded
// by `ctx`); any other state fails at once with "lxnet: backend in state %v".
boost::asio::awaitable<util::Error> AwaitRunning(util::Context ctx, const BackendState& backend);

struct DialDeps {
  std::function<util::Error()> Start;  // the node's start-up; its error is returned unchanged
  BackendState Backend;
  std::shared_ptr<lxdial::Dialer> Dialer;
};

// The node's Dial: start, wait until running, then the dialer's UserDial.
boost::asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dial(util::Context ctx, std::string network,
                                                                       std::string address, const DialDeps& deps);

// The node's own TCP services: a handler for a connection from `src` to
// `dst`, or none.
using OwnServiceFunc = std::function<netstack::TCPHandler(util::netip::AddrPort src, util::netip::AddrPort dst)>;

// Gives the dialer its mesh hooks: `is_peer` says whether a mesh node owns
// an address; TCP and UDP dials go into `stack`, bound to the own IPv4
// address for IPv4 targets and to the own IPv6 address otherwise. A TCP dial
// to the service address that one of `own_services` takes is joined to it
// in memory: those packets would have no way back into the stack.
void InstallMeshHooks(lxdial::Dialer& dialer, std::weak_ptr<netstack::Impl> stack,
                      std::function<bool(util::netip::Addr)> is_peer, OwnAddrsFunc own_addrs,
                      OwnServiceFunc own_services = {});

}  // namespace lxnet
