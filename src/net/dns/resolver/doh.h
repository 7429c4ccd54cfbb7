// One DNS-over-HTTP(S) exchange: the query POSTed as
// "application/dns-message", the answer read from the body.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "net/dns/resolver/forwarder.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/netip/netip.h"

namespace resolver {

struct DoHRequest {
  std::string URL;  // "https://..." or "http://..."
  std::vector<uint8_t> Query;
  DialFunc Dial;
  bool TLS = false;  // TLS 1.3 at least
  std::string ExtraRootsPEM;
  // Addresses to dial instead of the URL's host; an IP-literal host is used
  // when empty, and an https:// URL with a name fails without them.
  std::vector<util::netip::Addr> Addrs;
};

// Response headers must arrive within this time.
inline constexpr auto kDoHHeaderTimeout = std::chrono::seconds(10);

boost::asio::awaitable<util::Result<std::vector<uint8_t>>> ExchangeDoH(util::Context ctx, DoHRequest req);

}  // namespace resolver
