// The built-in resolver: answers the mesh's own names and the reverse names
// of its addresses, refuses to leak names under the domains it is
// authoritative for, and forwards everything else.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "net/dns/resolver/config.h"
#include "net/dns/resolver/forwarder.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/netip/netip.h"

namespace resolver {

// The name the service address answers to.
inline constexpr const char* kServiceName = "meshdns.localhost-lanternix-daemon.";

// Internal: the name is not the node's to answer; forward it.
const util::Error& ErrNotOurName();  // "not a Lanternix DNS name"

// The domains under which four-in-six names ("10-1-2-3-via-7.<domain>")
// are answered, besides a bare "10-1-2-3-via-7.".
const std::vector<std::string>& FourInSixDomains();
// fd7a:115c:a1e0:b1a:0:SITE:IPv4 for a site and an IPv4 address.
util::netip::Addr FourInSixAddr(uint32_t site, util::netip::Addr v4);

class Resolver : public std::enable_shared_from_this<Resolver> {
 public:
  static constexpr uint32_t kLocalTTL = 5;  // A, AAAA and PTR answers
  static constexpr uint32_t kSOATTL = 10;

  static std::shared_ptr<Resolver> New(boost::asio::any_io_executor executor, ForwarderOptions options);

  void SetConfig(const Config& cfg);
  // Answers one query that came over `family` ("udp" or "tcp") from
  // `from`. An error means there is no answer to give: the query does not
  // parse as one, the resolver is closed, or the caller's context ended.
  boost::asio::awaitable<util::Result<std::vector<uint8_t>>> Query(util::Context ctx, std::vector<uint8_t> query,
                                                                   std::string family, util::netip::AddrPort from);
  void Close();

  // The local answer alone, without the truncation rule; ErrNotOurName()
  // when the query must be forwarded.
  util::Result<std::vector<uint8_t>> Respond(std::span<const uint8_t> query);

  Forwarder& forwarder() { return *forwarder_; }

 private:
  struct Local {
    uint8_t rcode = 0;
    util::netip::Addr addr;  // the A or AAAA answer, when valid
    std::string ptr;         // the PTR answer, when not empty
    static Local Code(uint8_t rcode) { return Local{rcode, {}, {}}; }
    static Local Address(util::netip::Addr a) { return Local{0, a, {}}; }
    static Local Name(std::string n) { return Local{0, {}, std::move(n)}; }
  };
  Resolver(boost::asio::any_io_executor executor, ForwarderOptions options);
  util::Result<Local> ResolveLocal(const std::string& name, uint16_t type);
  util::Result<Local> ResolveReverse(const std::string& name);
  // The first local domain `name` equals or lies under; empty when none.
  std::string AuthoritativeZone(const std::string& name) const;

  util::Logf logf_;
  std::shared_ptr<Forwarder> forwarder_;
  bool closed_ = false;
  std::vector<std::string> local_domains_;
  std::map<std::string, std::vector<util::netip::Addr>> host_to_ip_;
  std::map<util::netip::Addr, std::string> ip_to_host_;
  std::set<std::string> subdomain_hosts_;
};

}  // namespace resolver
