// Dialling from the embedded node: wait until the backend runs, then dial
// through the node's dialer, which takes mesh names and addresses into the
// userspace stack. Also the lookups the dialer needs from the network map
// (which node owns an address, what a mesh name stands for) and the mesh
// hooks that bind stack connections to the node's own addresses.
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

// The node of `nm` (this node included) that owns `addr`: for a mesh
// address the node that has it as one of its addresses; for any other the
// peer whose advertised route is the longest prefix containing it. Null when
// there is none; the pointer lives as long as `nm`.
const lantcfg::Node* PeerForIP(const netmap::NetworkMap& nm, util::netip::Addr addr);

// The address a mesh name stands for (`name` in lower case, without the
// trailing dot): a node whose full name is the name, or the name plus the
// mesh's DNS suffix, or an extra DNS record of the map. Chosen by network:
// "...4" the first IPv4 address, "...6" the first IPv6 one, otherwise the
// first IPv4 address, else the first IPv6 one.
std::optional<util::netip::Addr> LookupMeshName(const netmap::NetworkMap& nm, std::string_view name,
                                                std::string_view network);

// Gives the dialer its mesh hooks: `is_peer` says whether a mesh node owns
// an address; TCP and UDP dials go into `stack`, bound to the own IPv4
// address for IPv4 targets and to the own IPv6 address otherwise.
void InstallMeshHooks(lxdial::Dialer& dialer, std::weak_ptr<netstack::Impl> stack,
                      std::function<bool(util::netip::Addr)> is_peer, OwnAddrsFunc own_addrs);

}  // namespace lxnet
