// The backend's side of the peer API: listeners that follow the self node's
// addresses while the node runs, the ports announced in the host
// information, and the hand-off of mesh connections from the userspace
// stack.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ipn/ipnlocal/local.h"
#include "ipn/ipnlocal/peerapi_http.h"
#include "net/netmon/monitor.h"
#include "util/accept_backoff.h"
#include "util/format.h"
#include "util/hostenv.h"
#include "util/hostnet.h"
#include "util/metrics.h"
#include "wgengine/filter/filter.h"

namespace ipnlocal {

namespace {

using util::netip::Addr;
using util::netip::AddrPort;

// Compares against the two fixed service addresses only. The caller unmaps first, so an
// IPv4-mapped form also matches.
bool IsServiceAddr(Addr a) {
  static const Addr v4 = *Addr::Parse("100.100.100.100");
  static const Addr v6 = *Addr::Parse("fd7a:115c:a1e0::53");
  return a == v4 || a == v6;
}

std::string PeerAPIURL(Addr ip, uint16_t port) { return "http://" + AddrPort(ip, port).String(); }

// Holds the handler by shared_ptr so it lives as long as this request's coroutine, even when the
// request is an HTTP/2 stream that outlasts its caller.
asio::awaitable<HTTPResponse> ServePeerRequest(std::shared_ptr<const PeerAPIHandler> h, util::Context ctx,
                                               HTTPRequest req) {
  co_return co_await h->ServeHTTP(std::move(ctx), std::move(req));
}

asio::awaitable<void> ServePeerConn(std::shared_ptr<const PeerAPIServer> ps, util::Context ctx, AddrPort remote,
                                    std::unique_ptr<util::Conn> conn) {
  auto h = NewPeerAPIHandler(ps, remote);
  // NewPeerAPIHandler yields nothing for sources it refuses, such as addresses outside the netmap;
  // such connections are closed unanswered.
  if (!h) {
    conn->Close().IgnoreError();
    co_return;
  }
  // One handler serves every request on this connection, HTTP/2 streams included.
  auto handler = std::make_shared<const PeerAPIHandler>(std::move(*h));
  HTTPHandlerFunc fn = [handler](util::Context c, HTTPRequest r) {
    return ServePeerRequest(handler, std::move(c), std::move(r));
  };
  co_await ServeHTTPConn(std::move(ctx), std::move(conn), std::move(fn), ServeHTTPOptions{.AllowHTTP2 = true});
}

// nm may be null, and ServiceAddressPage then answers with its no-netmap text.
asio::awaitable<HTTPResponse> ServicePageRequest(std::shared_ptr<const netmap::NetworkMap> nm, HTTPRequest req) {
  co_return ServiceAddressPage(req, nm.get());
}

}  // namespace

// One peer-API listener (peerAPIListener): the address it serves, its host
// listener if it has one, and the port peers use for it.
class LocalBackend::PeerAPIListener {
 public:
  // The context is a child of the given one, so Close cancels this listener's connections without
  // touching the parent's.
  PeerAPIListener(std::shared_ptr<const PeerAPIServer> server, Addr address, util::Context parent)
      : ps(std::move(server)), ip(address), ctx(parent.WithCancel()) {}
  std::shared_ptr<const PeerAPIServer> ps;
  Addr ip;
  std::shared_ptr<util::Listener> ln;  // none: connections come only through the stack
  uint16_t port = 0;
  std::string urlStr;
  util::Context ctx;

  // Each connection runs detached under this listener's context and takes its own copy of ps.
  // Replacing ps later therefore affects only later connections.
  void ServeConn(AddrPort remote, std::unique_ptr<util::Conn> conn) {
    asio::co_spawn(ctx.executor(), ServePeerConn(ps, ctx, remote, std::move(conn)), asio::detached);
  }
  // Cancelling stops connections and any accept back-off pause. Closing the listener ends the
  // accept loop, which stops on a closed listener or a done context.
  void Close() {
    ctx.Cancel();
    if (ln) ln->Close().IgnoreError();
  }
};

namespace {

// Accepts on a host listener until it closes; a temporary accept error
// pauses the loop, any other ends it.
asio::awaitable<void> AcceptPeerAPI(std::shared_ptr<util::Listener> ln,
                                    std::function<void(AddrPort, std::unique_ptr<util::Conn>)> serve,
                                    util::Context ctx, util::Logf logf) {
  util::AcceptBackoff backoff(std::chrono::seconds(10));
  for (;;) {
    auto conn = co_await ln->Accept();
    if (!conn) {
      // A closed listener or a done context is the normal way out and is not logged.
      if (conn.error().Is(util::ErrClosed()) || ctx.Done()) co_return;
      if (util::IsTemporaryAcceptError(conn.error())) {
        // Only failures whose step has report set are logged; every failure still pauses for
        // step.pause.
        const auto step = backoff.Failed(util::AcceptBackoff::Clock::now());
        if (step.report) logf("peerapi.Accept: %v; retrying in %v", conn.error(), step.pause);
        asio::steady_timer t(ctx.executor(), step.pause);
        // The pause waits on ctx, so Close cuts it short.
        util::CancelScope scope(ctx);
        co_await t.async_wait(scope.token());
        continue;
      }
      logf("peerapi.Accept: %v", conn.error());
      co_return;
    }
    // A success resets the back-off for the next run of failures.
    backoff.Succeeded();
    // A connection whose remote address does not parse back into an AddrPort is closed, and the
    // loop goes on.
    auto remote = AddrPort::Parse((*conn)->RemoteAddr());
    if (!remote) {
      logf("peerapi: bogus TCPAddr %#v", (*conn)->RemoteAddr());
      (*conn)->Close().IgnoreError();
      continue;
    }
    serve(*remote, std::move(*conn));
  }
}

}  // namespace

// Builds a new server object on each call. It holds callbacks into this backend rather than copies
// of its state, so they read current values.
std::shared_ptr<const PeerAPIServer> LocalBackend::NewPeerAPIServer() {
  auto ps = std::make_shared<PeerAPIServer>();
  ps->logf = opts_.Logf;
  ps->dns = dns_query_;
  // Connections may still be served for a moment after the backend is gone.
  std::weak_ptr<void> alive = alive_;
  // Every callback checks the weak alive token first. Once the backend is gone, each returns an
  // empty or false result instead of touching its members.
  ps->netmap = [this, alive]() -> std::shared_ptr<const netmap::NetworkMap> {
    return alive.expired() ? nullptr : nm_;
  };
  ps->who_is = [this, alive](Addr addr) -> netmap::NodeView {
    if (alive.expired()) return nullptr;
    netmap::NodeView n = peers_->ForIP(addr);
    if (!n) return nullptr;
    // Only a node's own address names it: an address inside a peer's
    // routes (a subnet behind it) is not that peer.
    for (const auto& p : n->Addresses)
      if (p.IsSingleIP() && p.addr().Unmap() == addr) return n;
    return nullptr;
  };
  // A capability holds only if the packet filter lists it for that source and destination pair.
  // With no filter, nothing is granted.
  ps->peer_has_cap = [this, alive](Addr src, Addr dst, std::string_view cap) {
    if (alive.expired() || !filter_) return false;
    auto caps = filter_->CapsWithValues(src, dst);
    return caps && caps->contains(std::string(cap));
  };
  ps->hostinfo = [this, alive] { return alive.expired() ? lantcfg::Hostinfo() : hostinfo_; };
  ps->debug_view = [this, alive](std::string_view path) {
    return alive.expired() ? std::string() : PeerAPIDebugView(path);
  };
  return ps;
}

// Running connections keep the server they started with, so installing a new one on every listener
// makes only later connections see the new DNS function. With no listeners nothing is built; the
// next initPeerAPIListener reads dns_query_ through NewPeerAPIServer.
void LocalBackend::SetDNSQuery(DNSQueryFunc fn) {
  dns_query_ = std::move(fn);
  if (peerAPIListeners_.empty()) return;
  auto ps = NewPeerAPIServer();
  for (auto& l : peerAPIListeners_) l->ps = ps;
}

// Listeners are rebuilt only when the self node's addresses change. The same addresses in the same
// order keep the current listeners; anything else closes them all and starts over.
void LocalBackend::initPeerAPIListener() {
  if (shutting_down_) {
    Logf("[v1] initPeerAPIListener: shutting down");
    return;
  }
  if (!nm_) {
    Logf("[v1] initPeerAPIListener: no netmap");
    return;
  }
  const auto& addrs = nm_->SelfNode.Addresses;
  if (addrs.size() == peerAPIListeners_.size()) {
    bool same = true;
    for (size_t i = 0; i < addrs.size(); i++) same = same && peerAPIListeners_[i]->ip == addrs[i].addr();
    if (same) {
      Logf("[v1] initPeerAPIListener: %d netmap addresses match existing listeners", addrs.size());
      return;
    }
  }
  // The old listeners are closed before the new ones bind, so a port the first listener held can
  // be bound again.
  closePeerAPIListenersLocked();
  if (addrs.empty()) {
    Logf("[v1] initPeerAPIListener: no addresses in netmap");
    return;
  }

  auto ps = NewPeerAPIServer();
  // Ports are keyed by unmapped address and published as one map at the end for PeerAPIPort.
  auto ports = std::make_shared<std::map<Addr, uint16_t>>();
  for (const auto& prefix : addrs) {
    const Addr ip = prefix.addr();
    auto pln = std::make_shared<PeerAPIListener>(ps, ip, services_ctx_);
    if (peerAPIListeners_.empty()) {
      // Only the first address gets a listener on the host: all mesh
      // traffic ends in the userspace stack, which serves the others on
      // the same port.
      const bool v4 = ip.Unmap().Is4();
      // PeerAPIHostForTests, when set, replaces the wildcard bind host of the address's family.
      std::string host = opts_.PeerAPIHostForTests;
      if (host.empty()) host = v4 ? "0.0.0.0" : "::";
      const auto bind_addr = asio::ip::make_address(host);
      util::Error last;
      // Candidates are tried in order and the first that binds wins. Each candidate depends only
      // on the address and the attempt number, so the same address tries the same ports each time.
      for (int i = 0; i < kPeerAPIPortAttempts && !pln->ln; i++) {
        const uint16_t port = PeerAPIPortCandidate(ip, i);
        auto ln = util::ListenTCPEndpoint(opts_.Executor, asio::ip::tcp::endpoint(bind_addr, port));
        if (ln) {
          pln->ln = std::move(*ln);
          pln->port = port;
        } else {
          last = ln.error();
        }
      }
      // If no candidate binds, port 0 lets the system choose, and the chosen port is read back
      // from the listener's address. If that bind fails too, port stays 0 and there is no host
      // socket.
      if (!pln->ln) {
        auto ln = util::ListenTCPEndpoint(opts_.Executor, asio::ip::tcp::endpoint(bind_addr, 0));
        if (ln) {
          pln->ln = std::move(*ln);
          if (auto ap = AddrPort::Parse(pln->ln->Addr())) pln->port = ap->port();
        } else {
          Logf("peerapi: failed to do peerAPI listen, harmless (netstack available) but error was: %v", ln.error());
        }
      }
    } else {
      // Later addresses reuse the first listener's port, including 0 when its binds failed.
      pln->port = peerAPIListeners_.front()->port;
    }
    pln->urlStr = PeerAPIURL(ip, pln->port);
    Logf("peerapi: serving on %s", pln->urlStr);
    if (pln->ln) {
      // The accept loop holds only a weak pointer, so it does not keep the listener alive. Once
      // the listener is gone, accepted connections are dropped unserved.
      std::weak_ptr<PeerAPIListener> weak = pln;
      std::function<void(AddrPort, std::unique_ptr<util::Conn>)> serve = [weak](AddrPort remote,
                                                                                 std::unique_ptr<util::Conn> c) {
        if (auto l = weak.lock()) l->ServeConn(remote, std::move(c));
      };
      asio::co_spawn(opts_.Executor, AcceptPeerAPI(pln->ln, std::move(serve), pln->ctx, opts_.Logf),
                     asio::detached);
    }
    (*ports)[ip.Unmap()] = pln->port;
    peerAPIListeners_.push_back(std::move(pln));
  }
  // Storing the whole map at once means PeerAPIPort never sees a half-built set.
  peerAPIPorts_.store(std::move(ports));
  UpdatePeerAPIServices();
}

// Clearing the port map makes PeerAPIPort answer 0 for every address, so TCPHandlerForDst stops
// taking peer-API connections.
void LocalBackend::closePeerAPIListenersLocked() {
  for (auto& l : peerAPIListeners_) l->Close();
  peerAPIListeners_.clear();
  peerAPIPorts_.store(nullptr);
}

void LocalBackend::UpdatePeerAPIServices() {
  std::vector<std::pair<Addr, uint16_t>> listeners;
  PeerAPIPorts expected;
  for (const auto& l : peerAPIListeners_) {
    listeners.emplace_back(l->ip, l->port);
    uint16_t& slot = l->ip.Unmap().Is4() ? expected.v4 : expected.v6;
    if (slot == 0) slot = l->port;
  }
  hostinfo_ = WithPeerAPIServices(std::move(hostinfo_), listeners);
  const PeerAPIPorts got = AnnouncedPeerAPIPorts(hostinfo_);
  if (got.v4 != expected.v4 || got.v6 != expected.v6)
    Logf("Hostinfo peerAPI ports changed: expected %v, got %v", util::Sprintf("%d/%d", expected.v4, expected.v6),
         util::Sprintf("%d/%d", got.v4, got.v6));
  if (cc_) cc_->SetHostinfo(hostinfo_);
}

// 0 means no peer API on that address: either there are no listeners or the address is not among
// them.
uint16_t LocalBackend::PeerAPIPort(Addr own) const {
  auto ports = peerAPIPorts_.load();
  if (!ports) return 0;
  auto it = ports->find(own.Unmap());
  return it == ports->end() ? 0 : it->second;
}

// An empty function means this destination is not handled here.
std::function<void(std::unique_ptr<util::Conn>)> LocalBackend::TCPHandlerForDst(AddrPort src, AddrPort dst) {
  const Addr to = dst.addr().Unmap();
  if (IsServiceAddr(to)) {
    // Port 80: a greeting page; the file-sharing port 8080 is not served by
    // this program.
    if (dst.port() != 80) return {};
    // The page uses the netmap current when this handler was chosen, not when the connection
    // arrives.
    auto nm = nm_;
    util::Context ctx = services_ctx_;
    return [nm, ctx](std::unique_ptr<util::Conn> conn) {
      HTTPHandlerFunc page = [nm](util::Context, HTTPRequest req) { return ServicePageRequest(nm, std::move(req)); };
      asio::co_spawn(ctx.executor(), ServeHTTPConn(ctx, std::move(conn), std::move(page), {.SingleExchange = true}),
                     asio::detached);
    };
  }
  // Otherwise only this node's own addresses on their peer-API port are taken. A port of 0 means
  // none was set up, so nothing matches.
  if (!nm_) return {};
  bool own = false;
  for (const auto& p : nm_->SelfNode.Addresses) own = own || p.addr().Unmap() == to;
  if (!own) return {};
  const uint16_t port = PeerAPIPort(to);
  if (port == 0 || dst.port() != port) return {};
  std::weak_ptr<void> alive = alive_;
  return [this, alive, src, dst](std::unique_ptr<util::Conn> conn) {
    if (!alive.expired()) {
      // The listener is looked up again when the connection arrives, since the list may have been
      // rebuilt in the meantime. With no match, the connection is closed after a log line; if the
      // backend is gone, it is closed silently.
      for (auto& l : peerAPIListeners_) {
        if (l->ip.Unmap() == dst.addr().Unmap()) {
          l->ServeConn(src, std::move(conn));
          return;
        }
      }
      Logf("[unexpected] no peerAPI listener found for %v", dst);
    }
    conn->Close().IgnoreError();
  };
}

// Paths are exact matches. The first four need no engine.
std::string LocalBackend::PeerAPIDebugView(std::string_view path) const {
  std::string out;
  if (path == "/v0/metrics") return util::metrics::PrometheusText(util::metrics::Collect());
  if (path == "/v0/goroutines") {
    for (const auto& t : util::ProcessThreads())
      out += util::Sprintf("thread %d %q %s\n", t.id, t.name, t.state);
    return out;
  }
  if (path == "/v0/interfaces") {
    auto st = netmon::GetState();
    if (!st) return util::Sprintf("error: %v\n", st.error());
    for (const auto& [name, itf] : st->Interfaces) {
      out += util::Sprintf("%s up=%v loopback=%v\n", name, itf.IsUp(), itf.IsLoopback());
      if (const auto* prefixes = st->Prefixes(name))
        for (const auto& p : *prefixes) out += util::Sprintf("  %v\n", p);
    }
    return out;
  }
  if (path == "/v0/dnsfwd") {
    auto cfg = DNSConfigForNetmap(nm_.get(), pm_->CurrentPrefs(), key_expired_, opts_.OS, util::Logf());
    if (!cfg) return "no DNS configuration\n";
    out += util::Sprintf("resolver wired up: %v\n", static_cast<bool>(dns_query_));
    for (const auto& r : cfg->DefaultResolvers) out += util::Sprintf("default: %s\n", r.Addr);
    for (const auto& [suffix, rs] : cfg->Routes) {
      out += util::Sprintf("route %s:", suffix);
      for (const auto& r : rs) out += " " + r.Addr;
      out += "\n";
    }
    return out;
  }
  if (!engine_) return "no engine\n";
  const wgengine::StatusReport report = engine_->ReportStatus(true);
  // ReportStatus runs before the path is checked. Apart from /v0/magicsock, every remaining path
  // falls through to the per-peer byte counts below.
  if (path == "/v0/magicsock") {
    out += util::Sprintf("home relay: %s\n", report.Paths.Relay);
    for (const auto& a : report.Paths.Addrs) out += util::Sprintf("endpoint: %s\n", a);
    for (const auto& p : report.Paths.Peers)
      out += util::Sprintf("peer %s: addr=%s relay=%s active=%v\n", p.NodeKey.ShortString(), p.CurAddr, p.Relay,
                           p.Active);
    return out;
  }
  // "/v0/sockstats": bytes moved per peer.
  for (const auto& p : report.Peers)
    out += util::Sprintf("peer %s: rx=%d tx=%d\n", p.NodeKey.ShortString(), p.RxBytes, p.TxBytes);
  return out;
}

}  // namespace ipnlocal
