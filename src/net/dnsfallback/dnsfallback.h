// Name lookups through the relay servers, for when the host's resolver fails
// or lies: each relay answers "GET /bootstrap-dns?q=NAME" over HTTPS for the
// names its operator lists, and the relays themselves are reached by the
// fixed addresses the relay map gives them.
#pragma once

#include <functional>
#include <random>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lantcfg/zezemap.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace dnsfallback {

namespace asio = boost::asio;

using Addrs = std::vector<util::netip::Addr>;
using LookupFunc = std::function<asio::awaitable<util::Result<Addrs>>(util::Context ctx, std::string host)>;

// Remembers `map`, the relay map most recently received from the control
// server, for the lookups of this process.
void UpdateCache(const lantcfg::ZEZEMap& map);

// The relay map lookups draw on: the one built into the program, with the
// nodes of the remembered map added to it.
lantcfg::ZEZEMap CurrentRelayMap();

// `recent`'s regions merged into `builtin`: a region `builtin` lacks is
// added whole, and into one it has go the nodes whose host name it does not
// list yet.
lantcfg::ZEZEMap MergeRelayMaps(lantcfg::ZEZEMap builtin, const lantcfg::ZEZEMap& recent);

// One relay to ask, at one of its fixed addresses.
struct Candidate {
  lantcfg::ZEZENode node;
  util::netip::Addr ip;
};

// At most six candidates of `map`, IPv4 and IPv6 by turns, each family in
// random order.
std::vector<Candidate> PickCandidates(const lantcfg::ZEZEMap& map, std::mt19937_64& rng);

// Resolves `name` by asking the relays of CurrentRelayMap() in turn, up to
// 3 seconds each, until one knows it. An IP address is returned as it is.
asio::awaitable<util::Result<Addrs>> Lookup(util::Context ctx, std::string name, util::Logf logf);

// Lookup bound to `logf`: a resolver's fallback for names its system lookup
// cannot answer.
LookupFunc MakeLookupFunc(util::Logf logf);

}  // namespace dnsfallback
