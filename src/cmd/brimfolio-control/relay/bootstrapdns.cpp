#include "cmd/brimfolio-control/relay/bootstrapdns.h"

#include <algorithm>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/url/parse.hpp>

#include "util/json.h"

namespace controlserver::relay {

namespace {

namespace asio = boost::asio;

// How long a node waits for an answer is up to it; the relay gives its own
// resolver this long, so that a slow name never holds a connection.
constexpr auto kResolveTimeout = std::chrono::seconds(2);

// DNS names compare without regard to case or a final dot.
std::string CanonicalName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.find("..") != std::string_view::npos)
    return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

// One lookup through the system resolver. The resolver runs on a thread of
// its own and cannot be interrupted, so a lookup that outlives its time is
// left to finish by itself, holding its own state.
struct SystemLookup {
  explicit SystemLookup(asio::any_io_executor ex) : resolver(ex), done(ex, asio::steady_timer::time_point::max()) {}
  asio::ip::tcp::resolver resolver;
  asio::steady_timer done;
  std::vector<util::netip::Addr> addrs;
  bool finished = false;
};

asio::awaitable<void> RunSystemLookup(std::shared_ptr<SystemLookup> lookup, std::string name) {
  auto [ec, results] = co_await lookup->resolver.async_resolve(name, "", util::kAwaitTuple);
  if (!ec) {
    for (const auto& entry : results) {
      const auto ip = entry.endpoint().address();
      auto addr = util::netip::Addr::Parse(ip.to_string());
      if (!addr) continue;
      const util::netip::Addr a = addr->Unmap();
      if (std::find(lookup->addrs.begin(), lookup->addrs.end(), a) == lookup->addrs.end()) lookup->addrs.push_back(a);
    }
  }
  lookup->finished = true;
  lookup->done.cancel();
}

asio::awaitable<std::vector<util::netip::Addr>> ResolveWithSystem(const util::Context& ctx, const std::string& name) {
  auto lookup = std::make_shared<SystemLookup>(ctx.executor());
  asio::co_spawn(ctx.executor(), RunSystemLookup(lookup, name), asio::detached);
  const util::Context limited = ctx.WithTimeout(kResolveTimeout);
  auto stop = limited.OnDone([lookup] { lookup->done.cancel(); });
  while (!lookup->finished && !limited.Done()) co_await lookup->done.async_wait(util::kAwaitTuple);
  if (!lookup->finished) co_return std::vector<util::netip::Addr>{};
  co_return lookup->addrs;
}

}  // namespace

util::Error AddBootstrapName(BootstrapNames& names, std::string name, const std::vector<std::string>& addresses) {
  const std::string canonical = CanonicalName(name);
  if (!ValidName(canonical)) return util::Errorf("%q is not a DNS name", name);
  std::vector<util::netip::Addr> addrs;
  for (const auto& text : addresses) {
    auto a = util::netip::Addr::Parse(text);
    if (!a) return util::Errorf("%q: invalid address %q", name, text);
    addrs.push_back(a->Unmap());
  }
  if (names.contains(canonical)) return util::Errorf("%q is listed twice", name);
  names.emplace(canonical, std::move(addrs));
  return {};
}

asio::awaitable<std::string> AnswerBootstrapDNS(util::Context ctx, const BootstrapNames& names,
                                                std::string_view target) {
  std::string query;
  bool asked = false;
  if (auto url = boost::urls::parse_origin_form(target)) {
    for (const auto& param : url->params()) {
      if (param.key != "q") continue;
      query = param.value;
      asked = true;
      break;
    }
  }
  std::vector<util::netip::Addr> addrs;
  const auto it = asked ? names.find(CanonicalName(query)) : names.end();
  if (it != names.end() && it->second.empty()) {
    addrs = co_await ResolveWithSystem(ctx, it->first);
  } else if (it != names.end()) {
    addrs = it->second;
  }
  util::json::Writer w;
  w.BeginObject();
  if (!addrs.empty()) {
    w.Key(query).BeginArray();
    for (const auto& a : addrs) w.String(a.String());
    w.EndArray();
  }
  w.EndObject();
  co_return w.Take();
}

}  // namespace controlserver::relay
