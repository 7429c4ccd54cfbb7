/*
 * Keeps the list of names an operator lets the relay resolve for nodes, and answers
 * "/bootstrap-dns?q=NAME" lookups from that list. AddBootstrapName lowers the case of a name and
 * strips a trailing dot before validating and storing it. AnswerBootstrapDNS canonicalises the
 * query the same way, so a lookup matches whatever its case or final dot. A listed name with fixed
 * addresses is answered from the list; a name listed with none is resolved on demand under a short
 * deadline. The JSON answer keys the name exactly as it was asked, and is "{}" whenever no address
 * is known.
 */
#include "cmd/brimfolio-control/relay/bootstrapdns.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/url/parse.hpp>

#include "net/dnscache/resolver.h"
#include "util/json.h"

namespace controlserver::relay {

namespace {

namespace asio = boost::asio;

// How long a node waits for an answer is up to it; the relay gives its own
// resolver this long, so that a slow name never holds a connection.
constexpr auto kResolveTimeout = std::chrono::seconds(2);

// DNS names compare without regard to case or a final dot.
std::string CanonicalName(std::string_view name) {
  // Only one trailing dot is removed, so "x." and "x" share the same key.
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  // The cast through unsigned char keeps std::tolower defined for bytes above 127.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Only canonical names reach this check, so upper-case letters never get here; 253 is the longest
// name text that DNS allows.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.find("..") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

}  // namespace

util::Error AddBootstrapName(BootstrapNames& names, std::string name, const std::vector<std::string>& addresses) {
  const std::string canonical = CanonicalName(name);
  // The error quotes the name as the operator wrote it, not its canonical form.
  if (!ValidName(canonical)) return util::Errorf("%q is not a DNS name", name);
  std::vector<util::netip::Addr> addrs;
  for (const auto& text : addresses) {
    auto a = util::netip::Addr::Parse(text);
    if (!a) return util::Errorf("%q: invalid address %q", name, text);
    // Every address must parse; otherwise nothing is added for this name.
    addrs.push_back(a->Unmap());
  }
  // Duplicates are found after canonicalising, so "OK.example." collides with "ok.example".
  if (names.contains(canonical)) return util::Errorf("%q is listed twice", name);
  names.emplace(canonical, std::move(addrs));
  return {};
}

asio::awaitable<std::string> AnswerBootstrapDNS(util::Context ctx, const BootstrapNames& names,
                                                std::string_view target) {
  std::string query;
  bool asked = false;
  // Only the first "q" parameter counts, taken with its percent-decoded value; a target that does
  // not parse leaves asked false and the answer empty.
  if (auto url = boost::urls::parse_origin_form(target)) {
    for (const auto& param : url->params()) {
      if (param.key != "q") continue;
      query = param.value;
      asked = true;
      break;
    }
  }
  std::vector<util::netip::Addr> addrs;
  // An empty query looks up "", which no entry can hold because ValidName rejects it.
  const auto it = asked ? names.find(CanonicalName(query)) : names.end();
  if (it != names.end() && it->second.empty()) {
    // A name listed without addresses goes to the resolver with a two-second deadline; a failure
    // or timeout leaves addrs empty, and the answer is then "{}".
    auto resolved = co_await dnscache::ResolveHost(ctx.WithTimeout(kResolveTimeout), it->first);
    if (resolved) addrs = std::move(*resolved);
  } else if (it != names.end()) {
    addrs = it->second;
  }
  util::json::Writer w;
  w.BeginObject();
  if (!addrs.empty()) {
    // The key is the query as it was sent, so "CONTROL.example." comes back unchanged.
    w.Key(query).BeginArray();
    for (const auto& a : addrs) w.String(a.String());
    w.EndArray();
  }
  w.EndObject();
  co_return w.Take();
}

}  // namespace controlserver::relay
