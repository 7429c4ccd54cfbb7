// The relay's answer to a node whose own DNS fails it: "GET
// /bootstrap-dns?q=NAME" returns the addresses of NAME as JSON, but only for
// the names the operator listed, so that the relay never resolves arbitrary
// names for whoever on the internet asks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "util/context.h"
#include "util/errors.h"
#include "util/netip/netip.h"

namespace controlserver::relay {

// Name (lower case, without a trailing dot) -> its fixed addresses; an empty
// list: the relay's own resolver answers for the name.
using BootstrapNames = std::map<std::string, std::vector<util::netip::Addr>>;

inline constexpr std::string_view kBootstrapDNSPath = "/bootstrap-dns";

// Adds `name` with `addresses` (address texts) to `names`; the error says
// which part is wrong.
util::Error AddBootstrapName(BootstrapNames& names, std::string name, const std::vector<std::string>& addresses);

// The JSON body for a request `target` ("/bootstrap-dns?q=NAME"): an object
// mapping NAME, as asked, to its address strings; `{}` for a name not in
// `names`, a missing query or one the resolver cannot answer in time.
boost::asio::awaitable<std::string> AnswerBootstrapDNS(util::Context ctx, const BootstrapNames& names,
                                                       std::string_view target);

}  // namespace controlserver::relay
