// The peer API: a small HTTP server that this node runs for its peers on
// each of its mesh addresses, on a port derived from the address and
// announced to the control server in the host information. Peers reach it
// through the mesh (the userspace stack hands such connections over) and,
// where the port could be opened on the host, through the host's own
// network; either way every connection is checked against the network map
// before anything is answered.
//
// Requests are handled in a form that does not depend on the HTTP version
// that carried them (see peerapi_http.h), so the rules below are plain
// functions of a request and the network map.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lantcfg/hostinfo.h"
#include "lantcfg/register.h"
#include "types/netmap/netmap.h"
#include "util/context.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/netip/netip.h"

namespace ipnlocal {

namespace asio = boost::asio;

// One HTTP request, whichever protocol version carried it.
struct HTTPRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (case-insensitive); null when absent.
  const std::string* Header(std::string_view name) const;
  std::string HeaderOr(std::string_view name, std::string fallback = {}) const;
};

struct HTTPResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  void Set(std::string name, std::string value);
  const std::string* Header(std::string_view name) const;
};

// A plain-text error answer: the text and a line feed.
HTTPResponse HTTPError(int status, std::string_view text);

// The node's resolver, as the stack glue also calls it: one DNS message in,
// the answer out.
using DNSQueryFunc = std::function<asio::awaitable<util::Result<std::vector<uint8_t>>>(
    std::vector<uint8_t> query, std::string network, util::netip::AddrPort from)>;

// What the peer API reads of the node (peerAPIServer). The backend fills it;
// every function is called on the node's loop.
struct PeerAPIServer {
  util::Logf logf;
  // The resolver; DNS over HTTP is answered with 501 while it is empty.
  DNSQueryFunc dns;
  std::function<std::shared_ptr<const netmap::NetworkMap>()> netmap;
  // The node that owns `addr` as one of its own mesh addresses; null for
  // none (an address inside a peer's routes is not that peer).
  std::function<netmap::NodeView(util::netip::Addr addr)> who_is;
  // Whether the packet filter grants the peer at `src` the capability `cap`
  // towards this node's address `dst`.
  std::function<bool(util::netip::Addr src, util::netip::Addr dst, std::string_view cap)> peer_has_cap;
  // The host information this node sends to the control server.
  std::function<lantcfg::Hostinfo()> hostinfo;
  // The text of a diagnostic view other than "/v0/env" (its path is given).
  std::function<std::string(std::string_view path)> debug_view;
};

// One accepted connection's view of the peer that opened it (peerAPIHandler).
struct PeerAPIHandler {
  std::shared_ptr<const PeerAPIServer> ps;
  bool isSelf = false;  // the peer belongs to this node's user
  util::netip::AddrPort remoteAddr;
  std::shared_ptr<const netmap::NetworkMap> nm;  // the map the connection was accepted under
  netmap::NodeView peerNode;
  lantcfg::UserProfile peerUser;

  const lantcfg::Node& selfNode() const { return nm->SelfNode; }

  // Answers one request.
  asio::awaitable<HTTPResponse> ServeHTTP(util::Context ctx, HTTPRequest req) const;

  // nil when the request may be answered; why not otherwise.
  util::Error validatePeerAPIRequest(const HTTPRequest& req) const;
  // Whether the debug paths are open to this peer.
  bool canDebug() const;
  // Whether this peer may ask the resolver at all.
  bool replyToDNSQueries() const;

 private:
  HTTPResponse handleServeGreeting() const;
  HTTPResponse handleServeEnv() const;
  asio::awaitable<HTTPResponse> handleDNSQuery(util::Context ctx, const HTTPRequest& req) const;
};

// The handler for a connection from `remote`: null (and a log line) when
// there is no map or the remote is no node of it.
std::optional<PeerAPIHandler> NewPeerAPIHandler(std::shared_ptr<const PeerAPIServer> ps,
                                                util::netip::AddrPort remote);

// Handlers that optional features register for the peer API, process-wide.
// Registering a path twice is a programming error and aborts the process
// with "duplicate PeerAPI handler %q".
using PeerAPIHandlerFunc =
    std::function<asio::awaitable<HTTPResponse>(const PeerAPIHandler& h, util::Context ctx, const HTTPRequest& req)>;
void RegisterPeerAPIHandler(std::string path, PeerAPIHandlerFunc fn);        // the exact path
void RegisterPeerAPIPrefixHandler(std::string prefix, PeerAPIHandlerFunc fn);  // every path it begins

// ---- ports and the host information ----

// The peer-API port of try `attempt` (0 to 4) for `addr`: the CRC-32 (IEEE)
// of bytes 13 to 15 of its 16-byte form (IPv4 mapped into IPv6), byte 13
// raised by the attempt, kept to 16 bits with the top bit set.
uint16_t PeerAPIPortCandidate(util::netip::Addr addr, int attempt);
inline constexpr int kPeerAPIPortAttempts = 5;

// The "peerapi4" and "peerapi6" ports a node's host information announces
// (0 where it announces none).
struct PeerAPIPorts {
  uint16_t v4 = 0, v6 = 0;
};
PeerAPIPorts AnnouncedPeerAPIPorts(const lantcfg::Hostinfo& hi);

// `hi` with its services replaced by one "peerapi4"/"peerapi6" service per
// listener (address and port, in order) and the "peerapi-dns-proxy" service.
lantcfg::Hostinfo WithPeerAPIServices(lantcfg::Hostinfo hi,
                                      const std::vector<std::pair<util::netip::Addr, uint16_t>>& listeners);

// The greeting page of the service address, port 80, for one request;
// `nm` may be null.
HTTPResponse ServiceAddressPage(const HTTPRequest& req, const netmap::NetworkMap* nm);

}  // namespace ipnlocal
