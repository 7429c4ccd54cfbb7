/*
 * Builds the SSDP M-SEARCH datagram, checks and parses discovery answers into their Location,
 * Server and USN headers, collapses repeated answers, and splits a device-description URL into
 * host and request target. Everything works on byte spans and strings, and nothing here touches
 * the network.
 */
#include "net/portmapper/ssdp.h"

#include <algorithm>
#include <cctype>
#include <tuple>

#include <boost/url/parse.hpp>

#include "util/format.h"

namespace portmapper {

namespace {

// Casting to unsigned char keeps tolower defined for bytes above 0x7f.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string UPnPDiscoResponse::String() const {
  return util::Sprintf("{Location:%s Server:%s USN:%s}", Location, Server, USN);
}

std::vector<uint8_t> BuildSSDPSearch(std::string_view searchTarget) {
  const std::string s = util::Sprintf(
      "M-SEARCH * HTTP/1.1\r\nHOST: %s:%d\r\nST: %s\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n\r\n", kSSDPMulticast,
      kSSDPPort, searchTarget);
  return {s.begin(), s.end()};
}

bool MentionsIGD(std::span<const uint8_t> pkt) {
  const std::string_view s(reinterpret_cast<const char*>(pkt.data()), pkt.size());
  // A plain substring test over the raw bytes, with no header parsing.
  return s.find(":InternetGatewayDevice:") != std::string_view::npos;
}

util::Result<UPnPDiscoResponse> ParseSSDPResponse(std::span<const uint8_t> pkt) {
  std::string_view s(reinterpret_cast<const char*>(pkt.data()), pkt.size());
  const size_t end = s.find("\r\n\r\n");
  if (end == std::string_view::npos) return util::Error::New("SSDP answer without end of headers");
  // The cut keeps the last header's CRLF, so every header line ends in CRLF and the loop below
  // always finds one; any body is dropped.
  s = s.substr(0, end + 2);
  const size_t eol = s.find("\r\n");
  const std::string_view status = s.substr(0, eol);
  // E.g. "HTTP/1.1 200 OK" passes: characters 8–11 must be " 200".
  if (!status.starts_with("HTTP/1.") || status.size() < 12 || status.substr(8, 4) != " 200") {
    return util::Errorf("SSDP answer is not an HTTP 200 response: %q", status);
  }
  UPnPDiscoResponse r;
  for (size_t pos = eol + 2; pos < s.size();) {
    const size_t next = s.find("\r\n", pos);
    const std::string_view line = s.substr(pos, next - pos);
    pos = next + 2;
    const size_t colon = line.find(':');
    // A single line without a colon rejects the whole answer.
    if (colon == std::string_view::npos) return util::Errorf("malformed SSDP header line %q", line);
    const std::string_view name = trim(line.substr(0, colon));
    const std::string value(trim(line.substr(colon + 1)));
    // Header names match without regard to case; a repeated header keeps its last value.
    if (equalFold(name, "Location")) r.Location = value;
    if (equalFold(name, "Server")) r.Server = value;
    if (equalFold(name, "USN")) r.USN = value;
  }
  // Server and USN may be empty; Location may not.
  if (r.Location.empty()) return util::Error::New("SSDP answer without Location");
  return r;
}

std::vector<UPnPDiscoResponse> NormalizeUPnPMetas(std::vector<UPnPDiscoResponse> metas) {
  std::sort(metas.begin(), metas.end(), [](const auto& a, const auto& b) {
    // USN is the first key, so answers with equal Location and Server but different USNs merge
    // only when no other answer sorts between them.
    if (a.USN != b.USN) return a.USN > b.USN;
    return std::tie(a.Location, a.Server) < std::tie(b.Location, b.Server);
  });
  std::vector<UPnPDiscoResponse> out;
  for (auto& m : metas) {
    if (!out.empty() && out.back().Location == m.Location && out.back().Server == m.Server) continue;
    out.push_back(std::move(m));
  }
  return out;
}

util::Result<UPnPLocation> ParseUPnPLocation(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return util::Errorf("parsing UPnP location %q: %s", url, u.error().message());
  if (u->scheme() != "http") return util::Errorf("unsupported scheme in %q", url);
  const std::string hostport = std::string(u->encoded_host_and_port());
  // The host must be a literal IPv4 address with a port; a hostname fails here.
  auto host = util::netip::AddrPort::Parse(hostport);
  if (!host || !host->addr().Is4()) return util::Errorf("unexpected host %q in %q", hostport, url);
  UPnPLocation loc;
  loc.Host = *host;
  loc.Target = std::string(u->encoded_path());
  if (loc.Target.empty()) loc.Target = "/";
  if (u->has_query()) loc.Target += "?" + std::string(u->encoded_query());
  return loc;
}

}  // namespace portmapper
