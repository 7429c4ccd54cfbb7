/*
 * Answers the control server's requests to the node. Each handler turns the node and one request
 * into a C2NResponse with status, headers and body. MakeProgramRoutes builds the route table once,
 * Program hands out that static table, and Serve picks a handler by method and path, then by path
 * alone, then by prefix. Synchronous handlers are wrapped into coroutines by Now, while
 * DebugNetmap is a coroutine itself. NetmapJSON writes the network map member by member and, when
 * members must be omitted, reparses its own output to drop them.
 */
#include "ipn/ipnlocal/c2n.h"

#include <boost/describe.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>

#include <charconv>

#include "control/controlclient/map_session.h"
#include "util/format.h"
#include "util/hostenv.h"
#include "util/json.h"
#include "util/jsoncodec/jsoncodec.h"
#include "util/metrics.h"
#include "util/panic.h"

namespace ipnlocal {

namespace asio = boost::asio;

// The body of a POST to "/debug/netmap".
struct C2NDebugNetmapRequest {
  // Names of top-level members to remove from the NetmapJSON output of both maps.
  std::vector<std::string> OmitFields;
  std::optional<lantcfg::MapResponse> Candidate;
};
BOOST_DESCRIBE_STRUCT(C2NDebugNetmapRequest, (), (OmitFields, Candidate))

struct C2NDebugNetmapResponse {
  util::jsoncodec::RawMessage Current;
  util::jsoncodec::RawMessage Candidate;
};
BOOST_DESCRIBE_STRUCT(C2NDebugNetmapResponse, (), (Current, Candidate))
constexpr auto JsonOptions(const C2NDebugNetmapResponse*) {
  namespace json = util::jsoncodec;
  // Every member is written except Candidate, which is named as the one to leave out when empty.
  return json::Options(json::Omit::Never, json::OmitEmpty("Candidate"));
}

namespace {

// "/debug/health?x=1" gives "/debug/health". Without a '?', find returns npos and the whole target
// is kept.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// A form value from the query, or from a form body.
std::string FormValue(const C2NRequest& req, std::string_view name) {
  auto find = [&](auto params) -> std::optional<std::string> {
    for (auto p : params) {
      if (p.key == name) return std::string(p.value);
    }
    return std::nullopt;
  };
  // The query string is searched first, and the first matching key wins.
  if (auto url = boost::urls::parse_origin_form(req.target)) {
    if (auto v = find(url->params())) return *v;
  }
  // The body is read as a form only under a form-urlencoded Content-Type. A value found in both
  // places is taken from the query. An absent name and an empty value both give "".
  if (http2::HeaderValue(req.headers, "Content-Type").starts_with("application/x-www-form-urlencoded")) {
    if (auto q = boost::urls::parse_query(req.body)) {
      if (auto v = find(*q)) return *v;
    }
  }
  return "";
}

C2NResponse JSONAnswer(std::string body) {
  C2NResponse r;
  r.headers.push_back({"Content-Type", "application/json"});
  r.body = std::move(body);
  return r;
}

C2NResponse PlainAnswer(std::string body) {
  C2NResponse r;
  r.headers.push_back({"Content-Type", "text/plain"});
  r.body = std::move(body);
  return r;
}

// A handler that needs no waiting.
template <class F>
C2NHandler Now(F f) {
  // The wrapper runs `f` when the returned awaitable is first resumed and never suspends.
  return [f](C2NNode& node, const util::Context&, const C2NRequest& req) -> asio::awaitable<C2NResponse> {
    co_return f(node, req);
  };
}

C2NResponse Echo(C2NNode&, const C2NRequest& req) {
  C2NResponse r;
  r.body = req.body;
  return r;
}

C2NResponse FlushLog(C2NNode& node, const C2NRequest&) {
  auto flush = node.LogFlusher();
  // Without a flusher the answer is 500. After a flush it is 204 with no body.
  if (!flush) return C2NText(500, "no log flusher wired up");
  flush();
  C2NResponse r;
  r.status = 204;
  return r;
}

// This program keeps no socket statistics to upload.
C2NResponse SockStats(C2NNode&, const C2NRequest&) { return C2NText(500, "no sockstatLogger"); }

// No memory profiler is built in.
C2NResponse NotImplemented(C2NNode&, const C2NRequest&) { return C2NText(501, "not implemented"); }

// The node's tasks are its threads (the loop and its helpers); their names
// and states, nothing they hold.
C2NResponse Tasks(C2NNode&, const C2NRequest&) {
  std::string out;
  // Lists each thread by id, adding a name and a state only when they are nonempty.
  const auto threads = util::ProcessThreads();
  out += util::Sprintf("%d threads\n", threads.size());
  for (const auto& t : threads) {
    out += util::Sprintf("thread %d", t.id);
    if (!t.name.empty()) out += util::Sprintf(" [%s]", t.name);
    if (!t.state.empty()) out += ": " + t.state;
    out += "\n";
  }
  return PlainAnswer(std::move(out));
}

C2NResponse Prefs(C2NNode& node, const C2NRequest&) { return JSONAnswer(util::jsoncodec::Marshal(node.C2NPrefs())); }

C2NResponse Metrics(C2NNode&, const C2NRequest&) {
  return PlainAnswer(util::metrics::PrometheusText(util::metrics::Collect()));
}

C2NResponse ComponentLogging(C2NNode& node, const C2NRequest& req) {
  const std::string component = FormValue(req, "component");
  const std::string secsText = FormValue(req, "secs");
  util::Error err;
  int64_t secs = 0;
  // `secs` must be all digits and not negative: "30" turns logging on until now+30s, while "", "0"
  // or "-1"... no: "" or "0" passes a zero time, which turns logging off, and "5x" or "-1" is an
  // error and the node is not called.
  if (!secsText.empty()) {
    const auto [end, ec] = std::from_chars(secsText.data(), secsText.data() + secsText.size(), secs);
    if (ec != std::errc() || end != secsText.data() + secsText.size() || secs < 0) {
      err = util::Errorf("invalid secs %q", secsText);
    }
  }
  if (!err) {
    // The end time uses the real clock, not the node's.
    const util::Time until = secs > 0 ? util::Time::Now().Add(std::chrono::seconds(secs)) : util::Time();
    err = node.SetComponentLogging(component, until);
  }
  util::json::Writer w;
  // The status is always left at the default, and errors are reported only in the "Error" member,
  // which is empty on success.
  w.BeginObject().Key("Error").String(err ? err.Message() : "").EndObject();
  return JSONAnswer(w.Take());
}

asio::awaitable<C2NResponse> DebugNetmap(C2NNode& node, const util::Context&, const C2NRequest& req) {
  // Only GET and POST are served. A GET, or a POST with an empty body, uses a default request with
  // no omissions and no candidate.
  if (req.method != "GET" && req.method != "POST") co_return C2NText(405, "method not allowed");
  node.C2NLogf()("c2n: %s /debug/netmap received", req.method);
  C2NDebugNetmapRequest body;
  if (req.method == "POST" && !req.body.empty()) {
    auto decoded = util::jsoncodec::Unmarshal<C2NDebugNetmapRequest>(req.body);
    if (!decoded) co_return C2NText(400, util::Sprintf("failed to decode request body: %v", decoded.error()));
    body = std::move(*decoded);
  }
  C2NDebugNetmapResponse out;
  if (body.Candidate) {
    // A session of its own reads the response as the node's first.
    struct Keep : controlclient::NetmapUpdater {
      std::shared_ptr<const netmap::NetworkMap> nm;
      void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> m) override { nm = std::move(m); }
    } keep;
    controlclient::MapSession session(&keep, nullptr, node.C2NNodeKey());
    session.ApplyMapResponse(std::move(*body.Candidate));
    auto candidate = keep.nm;
    // A response that yields no full map is answered with 400.
    if (!candidate) co_return C2NText(400, "failed to convert candidate MapResponse: no network map");
    auto json = NetmapJSON(*candidate, body.OmitFields);
    if (!json) co_return C2NText(500, util::Sprintf("failed to marshal candidate netmap: %v", json.error()));
    out.Candidate.text = std::move(*json);
  }
  // Without a current map, Current stays empty, but it is still written.
  if (auto nm = node.C2NNetMap()) {
    auto json = NetmapJSON(*nm, body.OmitFields);
    if (!json) co_return C2NText(500, util::Sprintf("failed to marshal current netmap: %v", json.error()));
    out.Current.text = std::move(*json);
  }
  co_return JSONAnswer(util::jsoncodec::Marshal(out));
}

C2NResponse Health(C2NNode& node, const C2NRequest&) {
  util::json::Writer w;
  w.BeginObject().Key("Warnings");
  // "Warnings" is null when the node has no tracker, and otherwise an object keyed by warning
  // code. BrokenSince is written only when it is nonzero, and Args only when it is nonempty.
  if (auto state = node.C2NHealth()) {
    w.BeginObject();
    for (const auto& [code, s] : state->Warnings) {
      w.Key(code).BeginObject();
      w.Key("WarnableCode").String(s.WarnableCode);
      w.Key("Severity").String(health::ToString(s.Severity));
      w.Key("Title").String(s.Title);
      w.Key("Text").String(s.Text);
      if (!s.BrokenSince.IsZero()) w.Key("BrokenSince").Time(s.BrokenSince);
      if (!s.Args.empty()) {
        w.Key("Args").BeginObject();
        for (const auto& [k, v] : s.Args) w.Key(k).String(v);
        w.EndObject();
      }
      w.Key("ImpactsConnectivity").Bool(s.ImpactsConnectivity);
      w.EndObject();
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
  return JSONAnswer(w.Take());
}

// The node obtains no certificates of its own.
C2NResponse TLSCertStatus(C2NNode&, const C2NRequest& req) {
  const std::string domain = FormValue(req, "domain");
  // A missing domain gives 400. Any other domain always gets an "Error" member naming it.
  if (domain.empty()) return C2NText(400, "no domain given");
  util::json::Writer w;
  w.BeginObject().Key("Error").String(util::Sprintf("no certificate for %q", domain)).EndObject();
  return JSONAnswer(w.Take());
}

// The node serves no virtual services.
C2NResponse VIPServices(C2NNode& node, const C2NRequest&) {
  util::json::Writer w;
  w.BeginObject().Key("VIPServices").BeginArray();
  // Without a network map, the answer is an empty VIPServices array.
  if (auto nm = node.C2NNetMap()) {
    for (const auto& [name, addrs] : nm->GetVIPServiceIPMap()) {
      w.BeginObject().Key("Name").String(name).Key("Addrs").BeginArray();
      for (const auto& a : addrs) w.String(a.String());
      w.EndArray().EndObject();
    }
  }
  w.EndArray().EndObject();
  return JSONAnswer(w.Take());
}

C2NRoutes MakeProgramRoutes() {
  // A pattern with a method answers only that method, and a bare path answers any method.
  // "/debug/goroutines" is answered with the thread list.
  C2NRoutes r;
  r.Register("/echo", Now(Echo));
  r.Register("POST /loglant/flush", Now(FlushLog));
  r.Register("POST /sockstats", Now(SockStats));
  r.Register("/debug/pprof/heap", Now(NotImplemented));
  r.Register("/debug/pprof/allocs", Now(NotImplemented));
  r.Register("/debug/goroutines", Now(Tasks));
  r.Register("/debug/prefs", Now(Prefs));
  r.Register("/debug/metrics", Now(Metrics));
  r.Register("/debug/component-logging", Now(ComponentLogging));
  r.Register("/debug/logheap", Now(NotImplemented));
  r.Register("/debug/netmap", DebugNetmap);
  r.Register("/debug/health", Now(Health));
  r.Register("GET /tls-cert-status", Now(TLSCertStatus));
  r.Register("GET /vip-services", Now(VIPServices));
  return r;
}

}  // namespace

C2NResponse C2NText(int status, std::string_view text) {
  C2NResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  // A newline is appended to every text body.
  r.body = std::string(text) + "\n";
  return r;
}

void C2NRoutes::Register(std::string_view pattern, C2NHandler handler) {
  const std::string key(pattern);
  // The check is on the full pattern, so "GET /x" and "/x" can both be registered.
  if (exact_.contains(key)) util::Panic(util::Sprintf("c2n: duplicate handler for %q", key));
  const auto blank = key.find(' ');
  // The path without its method is kept so that Serve can answer 405 for a known path under the
  // wrong method.
  paths_.insert(blank == std::string::npos ? key : key.substr(blank + 1));
  exact_.emplace(key, std::move(handler));
}

void C2NRoutes::RegisterPrefix(std::string prefix, C2NHandler handler) {
  // Prefixes are not checked for duplicates, and Serve tries them in registration order.
  prefixes_.emplace_back(std::move(prefix), std::move(handler));
}

asio::awaitable<C2NResponse> C2NRoutes::Serve(C2NNode& node, const util::Context& ctx, const C2NRequest& req) const {
  const std::string path(PathOf(req.target));
  // Trace: "POST /loglant/flush" matches exactly. A GET to that path finds no "GET /loglant/flush"
  // and no bare path, and Program has no prefixes, so paths_ turns it into a 405. A path never
  // registered gets 400.
  auto it = exact_.find(req.method + " " + path);
  if (it == exact_.end()) it = exact_.find(path);
  if (it != exact_.end()) co_return co_await it->second(node, ctx, req);
  for (const auto& [prefix, handler] : prefixes_) {
    if (path.starts_with(prefix)) co_return co_await handler(node, ctx, req);
  }
  if (paths_.contains(path)) co_return C2NText(405, "bad method");
  co_return C2NText(400, "unknown c2n path");
}

const C2NRoutes& C2NRoutes::Program() {
  // Built once, on first call.
  static const C2NRoutes routes = MakeProgramRoutes();
  return routes;
}

util::Result<std::string> NetmapJSON(const netmap::NetworkMap& nm, const std::vector<std::string>& omit) {
  using util::jsoncodec::Encode;
  util::json::Writer w;
  w.BeginObject();
  w.Key("Cached").Bool(nm.Cached);
  w.Key("SelfNode");
  Encode(w, nm.SelfNode);
  w.Key("AllCaps");
  Encode(w, std::vector<std::string>(nm.AllCaps.begin(), nm.AllCaps.end()));
  w.Key("NodeKey").String(nm.NodeKey.String());
  w.Key("MachineKey").String(nm.MachineKey.String());
  w.Key("Peers").BeginArray();
  for (const auto& p : nm.Peers) {
    // Null peer pointers are skipped.
    if (p) Encode(w, *p);
  }
  w.EndArray();
  w.Key("DNS");
  Encode(w, nm.DNS);
  w.Key("PacketFilterRules");
  Encode(w, nm.PacketFilterRules);
  w.Key("SSHPolicy");
  Encode(w, nm.SSHPolicy);
  w.Key("CollectServices").Bool(nm.CollectServices);
  w.Key("ZEZEMap");
  Encode(w, nm.ZEZEMap);
  w.Key("DisplayMessages");
  Encode(w, nm.DisplayMessages);
  w.Key("LKAEnabled").Bool(nm.LKAEnabled);
  std::string head;
  // LKAHead is written as lowercase hex, two digits per byte.
  for (uint8_t b : nm.LKAHead) head += util::Sprintf("%02x", b);
  w.Key("LKAHead").String(head);
  w.Key("Domain").String(nm.Domain);
  w.Key("DomainAuditLogID").String(nm.DomainAuditLogID);
  w.Key("UserProfiles");
  Encode(w, nm.UserProfiles);
  w.EndObject();
  // With nothing to omit, the first encoding is returned as is.
  if (omit.empty()) return w.Take();

  boost::system::error_code ec;
  auto v = boost::json::parse(w.str(), ec);
  if (ec || !v.is_object()) return util::Errorf("re-reading the map: %v", ec.message());
  // Only top-level members are removed, and names that are not present are ignored. The result is
  // reserialized by boost::json, not taken from the first encoding.
  for (const auto& field : omit) v.as_object().erase(field);
  return boost::json::serialize(v);
}

}  // namespace ipnlocal
