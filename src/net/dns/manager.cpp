/*
 * Splits a DNS configuration into what the built-in resolver handles and what the operating system
 * configurator is told, and serves queries to that resolver under a cap on how many run at once.
 * Set compiles a configuration and hands each half to its owner, resolver first. Each TCP
 * connection gets a session object shared by a reader and a writer coroutine. The reader spawns a
 * task per query whose answer joins a queue and sets an event, and the writer drains that queue.
 * Whichever side stops first closes the connection and cancels the other, and Close cancels the
 * manager's context, from which each session context derives.
 */
#include "net/dns/manager.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "net/dns/resolver/publicdns.h"
#include "net/dns/resolver/names.h"
#include "util/byteorder.h"
#include "util/event.h"
#include "util/format.h"
#include "util/metrics.h"

namespace dns {

namespace asio = boost::asio;
using util::netip::Addr;
using util::netip::AddrPort;

namespace {

// A default resolver the operating system could be given as it is: an
// address on port 53 whose service is not DNS-over-HTTPS only.
bool IsPlainOSResolver(const dnstype::Resolver& r, Addr& out) {
  if (auto a = Addr::Parse(r.Addr)) {
    out = *a;
  } else if (auto ap = util::netip::AddrPort::Parse(r.Addr); ap && ap->port() == 53) {
    out = ap->addr();
  } else {
    return false;
  }
  const auto* svc = resolver::PublicServiceForIP(out);
  return !(svc && svc->DoHOnly);
}

bool HasHostsOutsideRoutes(const Config& cfg) {
  for (const auto& [name, _] : cfg.Hosts) {
    bool covered = false;
    // A host counts as covered when any route suffix ends its name, including a suffix with no
    // resolvers; an empty Hosts map gives false.
    for (const auto& [suffix, _r] : cfg.Routes) covered = covered || resolver::NameHasSuffix(name, suffix);
    if (!covered) return true;
  }
  return false;
}

}  // namespace

const util::Error& ErrQueueFull() {
  static const util::Error e = util::Error::New("request queue full");
  return e;
}

CompiledConfig CompileConfig(const Config& cfg, const OSConfigurator& os) {
  CompiledConfig out;
  resolver::Config& rcfg = out.Resolver;
  rcfg.AcceptDNS = cfg.AcceptDNS;
  rcfg.Hosts = cfg.Hosts;
  rcfg.SubdomainHosts = cfg.SubdomainHosts;
  std::map<std::string, std::vector<dnstype::Resolver>> routes;
  for (const auto& [suffix, resolvers] : cfg.Routes) {
    // A suffix with no resolvers is answered locally and never forwarded.
    if (resolvers.empty()) {
      rcfg.LocalDomains.push_back(suffix);
    } else {
      routes[suffix] = resolvers;
    }
  }
  std::sort(rcfg.LocalDomains.begin(), rcfg.LocalDomains.end());
  out.OS.SearchDomains = cfg.SearchDomains;

  // With nothing to forward, the operating system gets only the search domains and no nameservers.
  if (cfg.DefaultResolvers.empty() && routes.empty()) return out;

  if (!cfg.DefaultResolvers.empty() && routes.empty() && !cfg.MeshDNSHostsUnrouted && !HasHostsOutsideRoutes(cfg)) {
    std::vector<Addr> plain;
    bool all_plain = true;
    for (const auto& r : cfg.DefaultResolvers) {
      Addr a;
      if (!IsPlainOSResolver(r, a)) {
        all_plain = false;
        break;
      }
      plain.push_back(a);
    }
    if (all_plain) {
      // The operating system asks the default resolvers itself; the
      // built-in resolver answers only the mesh's own names.
      out.OS.Nameservers = std::move(plain);
      return out;
    }
  }

  // Everything goes through the built-in resolver at the service address.
  out.OS.Nameservers = {*Addr::Parse("100.100.100.100")};
  if (!cfg.DefaultResolvers.empty()) {
    rcfg.Routes = std::move(routes);
    // The root suffix "." carries the default resolvers alongside the narrower routes.
    rcfg.Routes["."] = cfg.DefaultResolvers;
    return out;
  }
  // Routes without default resolvers: the rest would go to the operating
  // system's own resolvers, which a configurator without a base
  // configuration cannot tell.
  if (os.SupportsSplitDNS()) {
    // Without split DNS support, no match domains are set and the service address stays the only
    // nameserver.
    for (const auto& [suffix, _] : routes) out.OS.MatchDomains.push_back(suffix);
  }
  rcfg.Routes = std::move(routes);
  return out;
}

std::shared_ptr<Manager> Manager::NewManager(asio::any_io_executor executor, ManagerOptions options) {
  // The constructor is private and Manager relies on shared_from_this, so each instance is owned
  // by a shared_ptr from the start.
  return std::shared_ptr<Manager>(new Manager(std::move(executor), std::move(options)));
}

Manager::Manager(asio::any_io_executor executor, ManagerOptions options)
    : executor_(executor),
      logf_(options.Logf.WithPrefix("dns: ")),
      os_(std::move(options.OS)),
      ctx_(util::Context::Background(executor).WithCancel()) {
  // A missing configurator is replaced by one that does nothing, so os_ is not null afterwards.
  if (!os_) os_ = NewNoopConfigurator(options.Logf);
  logf_("using %s", os_->Name());
  resolver::ForwarderOptions fo;
  fo.Logf = options.Logf;
  fo.Health = options.Health;
  fo.Dial = std::move(options.Dial);
  fo.DialPeerAPI = std::move(options.DialPeerAPI);
  fo.SkipTCPRetry = std::move(options.SkipTCPRetry);
  fo.ExtraRootsPEM = std::move(options.ExtraRootsPEM);
  resolver_ = resolver::Resolver::New(executor, std::move(fo));
}

Manager::~Manager() { Close(); }

util::Error Manager::Set(const Config& cfg) {
  logf_("Set: %v", cfg.String());
  CompiledConfig compiled = CompileConfig(cfg, *os_);
  logf_("Resolvercfg: %v", compiled.Resolver.String());
  logf_("OScfg: %v", compiled.OS.String());
  // The resolver takes the new configuration before the OS is changed, so an OS failure below
  // leaves the resolver already updated.
  resolver_->SetConfig(compiled.Resolver);
  if (auto err = os_->SetDNS(compiled.OS)) return util::Errorf("setting OS DNS: %w", err);
  return {};
}

void Manager::Close() {
  // Repeated calls, including the one from the destructor, return here.
  if (closed_) return;
  closed_ = true;
  // Cancelling this context also cancels every TCP session context derived from it.
  ctx_.Cancel();
  resolver_->Close();
  os_->Close().IgnoreError();
}

asio::awaitable<util::Result<std::vector<uint8_t>>> Manager::Query(std::vector<uint8_t> query, std::string family,
                                                                   AddrPort from) {
  if (closed_) co_return util::ErrClosed();
  // fetch_add returns the count before this query: with 256 already running it returns 256, so
  // this one is undone and refused.
  if (active_.fetch_add(1) >= kMaxActiveQueries) {
    active_.fetch_sub(1);
    util::metrics::GetCounter("dns_query_local_error_queue").Add(1);
    co_return ErrQueueFull();
  }
  // Decrements the counter whenever the coroutine finishes, however it returns.
  struct Release {
    std::atomic<int64_t>& n;
    ~Release() { n.fetch_sub(1); }
  } release{active_};
  // Holding the manager and a copy of the resolver pointer keeps both alive while the query is
  // suspended.
  auto self = shared_from_this();
  std::shared_ptr<resolver::Resolver> r = resolver_;
  co_return co_await r->Query(ctx_, std::move(query), std::move(family), from);
}

// One TCP connection: a reader that takes length-prefixed queries and
// starts each in a task of its own, and a writer that sends the answers in
// the order they are ready.
struct Manager::TCPSession {
  // ctx is a child of the manager's context, so Manager::Close ends every session.
  TCPSession(std::shared_ptr<Manager> m, std::unique_ptr<util::Conn> c, AddrPort f)
      : manager(std::move(m)), conn(std::move(c)), from(f), ctx(manager->ctx_.WithCancel()),
        ready(manager->executor_) {}
  std::shared_ptr<Manager> manager;
  std::unique_ptr<util::Conn> conn;
  AddrPort from;
  util::Context ctx;
  util::Event ready;
  // Answers wait here in the order their queries finished, not the order they arrived.
  std::deque<std::vector<uint8_t>> answers;
  bool closed = false;

  // Both coroutines call this; the flag makes the second call do nothing, and cancelling ctx wakes
  // the other from its read, write or wait.
  void CloseConn() {
    if (closed) return;
    closed = true;
    ctx.Cancel();
    conn->Close().IgnoreError();
  }
};

void Manager::HandleTCPConn(std::unique_ptr<util::Conn> conn, AddrPort from) {
  if (closed_) {
    conn->Close().IgnoreError();
    return;
  }
  auto s = std::make_shared<TCPSession>(shared_from_this(), std::move(conn), from);
  asio::co_spawn(executor_, ReadTCP(s), asio::detached);
  asio::co_spawn(executor_, WriteTCP(s), asio::detached);
}

namespace {

// Reads or writes all of `buffer` within the deadline; the failure's text,
// or nothing. The end of the stream is "EOF".
template <bool kWrite, class Buffer>
asio::awaitable<std::optional<std::string>> FullTransfer(util::Conn& conn, const util::Context& session, Buffer buffer) {
  // Each transfer gets its own 45-second deadline under the session's context, so a stalled peer
  // or a cancelled session ends it.
  util::Context op = session.WithTimeout(Manager::kTCPDeadline);
  util::CancelScope scope(op);
  boost::system::error_code ec;
  if constexpr (kWrite) {
    std::tie(ec, std::ignore) = co_await asio::async_write(conn, buffer, scope.token());
  } else {
    std::tie(ec, std::ignore) = co_await asio::async_read(conn, buffer, scope.token());
  }
  if (!ec) co_return std::nullopt;
  if (ec == asio::error::eof) co_return "EOF";
  // When the deadline or a cancellation caused the failure, its error text is reported instead of
  // the socket's.
  co_return op.Done() ? op.Err().Message() : ec.message();
}

}  // namespace

asio::awaitable<void> Manager::ReadTCP(std::shared_ptr<TCPSession> s) {
  const util::Logf& logf = s->manager->logf_;
  for (;;) {
    uint8_t len_buf[2];
    if (auto err = co_await FullTransfer<false>(*s->conn, s->ctx, asio::buffer(len_buf))) {
      if (*err != "EOF" && !s->closed) logf("tcp read (len): %v", *err);
      break;
    }
    // Two-byte big-endian length; a length of 0 passes and becomes an empty query.
    const size_t len = util::GetBE16(len_buf);
    // Anything over 4096 ends the whole connection rather than skipping that request.
    if (len > kMaxTCPRequest) {
      logf("tcp request too large (%d > %d)", len, kMaxTCPRequest);
      break;
    }
    std::vector<uint8_t> query(len);
    if (auto err = co_await FullTransfer<false>(*s->conn, s->ctx, asio::buffer(query))) {
      if (!s->closed) logf("tcp read (payload): %v", *err);
      break;
    }
    // Each query runs in its own task, so a slow answer does not hold up reading the next request.
    std::function<asio::awaitable<void>()> answer = [s, query = std::move(query)]() mutable -> asio::awaitable<void> {
      auto got = co_await s->manager->Query(std::move(query), "tcp", s->from);
      if (s->closed) co_return;
      // Any failed query, including a full queue, closes the whole connection.
      if (!got) {
        s->manager->logf_("tcp query: %v", got.error());
        s->CloseConn();
        co_return;
      }
      s->answers.push_back(std::move(*got));
      s->ready.Set();
    };
    asio::co_spawn(s->manager->executor_, std::move(answer), asio::detached);
  }
  // Whatever stopped the reader, this also stops the writer and drops answers still pending.
  s->CloseConn();
}

asio::awaitable<void> Manager::WriteTCP(std::shared_ptr<TCPSession> s) {
  const util::Logf& logf = s->manager->logf_;
  while (!s->closed) {
    if (s->answers.empty()) {
      // A true result from the wait ends the writer; otherwise the queue is checked again.
      if (co_await s->ready.Wait(&s->ctx)) break;
      continue;
    }
    // The answer leaves the queue before it is sent, so a failed write drops it and ends the
    // session.
    std::vector<uint8_t> answer = std::move(s->answers.front());
    s->answers.pop_front();
    uint8_t len_buf[2];
    util::PutBE16(len_buf, static_cast<uint16_t>(answer.size()));
    if (auto err = co_await FullTransfer<true>(*s->conn, s->ctx, asio::buffer(len_buf))) {
      if (!s->closed) logf("tcp write (len): %v", *err);
      break;
    }
    if (auto err = co_await FullTransfer<true>(*s->conn, s->ctx, asio::buffer(answer))) {
      if (!s->closed) logf("tcp write (response): %v", *err);
      break;
    }
  }
  s->CloseConn();
}

}  // namespace dns
