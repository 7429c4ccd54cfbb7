/*
 * Dials outbound connections for the node's own software, choosing for each target between the
 * mesh stack and the host network. UserDial turns a host into candidate addresses, trying a
 * literal first, then the name_lookup_ hook, then a host resolver. It dials a single target
 * directly, or races several TCP targets. DialOne sends addresses accepted by peer_test_ to the
 * netstack dial functions, and all others to SystemDial. Each host connection from SystemDial is
 * wrapped in a Tracked entry of a shared table, so Close can shut them all and OnLinkChange can
 * close TCP ones broken by a network change.
 */
#include "net/lxdial/dialer.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/dnscache/race.h"
#include "net/dnscache/resolver.h"
#include "net/netns/netns.h"
#include "util/envknob.h"
#include "util/event.h"
#include "util/format.h"
#include "util/hostnet.h"
#include "util/hostport.h"

namespace lxdial {

using util::netip::Addr;
using util::netip::AddrPort;

namespace {

// Network strings outside these two sets are rejected by UserDial and SystemDial.
bool IsTCP(std::string_view network) { return network == "tcp" || network == "tcp4" || network == "tcp6"; }
bool IsUDP(std::string_view network) { return network == "udp" || network == "udp4" || network == "udp6"; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Unparseable text gives a default AddrPort. Unmapping makes a mapped local endpoint compare equal
// to the plain IPv4 address that link changes report.
AddrPort ParseEndpoint(const std::string& text) {
  auto parsed = AddrPort::Parse(text);
  return parsed ? AddrPort(parsed->addr().Unmap(), parsed->port()) : AddrPort();
}

// A connected host UDP socket as a Conn: one datagram per read and write.
class HostUDPConn final : public util::Conn {
 public:
  // Both endpoints are captured once, at construction, with their errors discarded.
  explicit HostUDPConn(asio::ip::udp::socket socket) : socket_(std::move(socket)) {
    boost::system::error_code ec;
    auto l = socket_.local_endpoint(ec);
    auto r = socket_.remote_endpoint(ec);
    local_ = util::JoinHostPort(l.address().to_string(), std::to_string(l.port()));
    remote_ = util::JoinHostPort(r.address().to_string(), std::to_string(r.port()));
  }
  executor_type get_executor() override { return socket_.get_executor(); }
  // UDP has no half-close, so this only sets a flag that makes later writes fail with broken_pipe.
  util::Error CloseWrite() override {
    write_closed_ = true;
    return {};
  }
  util::Error Close() override {
    // A second Close returns an error that wraps ErrClosed.
    if (!socket_.is_open()) return util::Errorf("close udp %s: %w", local_, util::ErrClosed());
    boost::system::error_code ec;
    socket_.close(ec);
    return {};
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override {
    socket_.async_receive(buffer, std::move(handler));
  }
  void StartWrite(asio::const_buffer buffer, Handler handler) override {
    if (write_closed_) {
      // The failure is posted rather than invoked inline, so the handler never runs inside
      // StartWrite itself.
      asio::post(socket_.get_executor(), [h = std::move(handler)]() mutable {
        std::move(h)(asio::error::broken_pipe, 0);
      });
      return;
    }
    socket_.async_send(buffer, std::move(handler));
  }

 private:
  asio::ip::udp::socket socket_;
  std::string local_, remote_;
  bool write_closed_ = false;
};

}  // namespace

// The system connections that are open, by number.
struct Dialer::Table {
  // IDs come from a counter that is only incremented, so they are never reused. The map holds raw
  // pointers, and each entry is erased by Forget before its connection is destroyed.
  class Tracked;
  uint64_t next_id = 0;
  std::map<uint64_t, Tracked*> conns;
};

// A system connection: leaves the table when it closes.
class Dialer::Table::Tracked final : public util::Conn {
 public:
  Tracked(std::unique_ptr<util::Conn> inner, std::shared_ptr<Table> table, bool tcp)
      : inner_(std::move(inner)), table_(table), tcp_(tcp), id_(++table->next_id) {
    local_ = ParseEndpoint(inner_->LocalAddr());
    table->conns.emplace(id_, this);
  }
  // The flag is cleared before closing, so a close that OnLinkChange has already posted, which
  // holds this flag, skips the destroyed object.
  ~Tracked() override {
    *alive_ = false;
    Close().IgnoreError();
  }

  executor_type get_executor() override { return inner_->get_executor(); }
  util::Error CloseWrite() override { return inner_->CloseWrite(); }
  // Forget comes first, so the entry leaves the table even when the inner close fails;
  // Dialer::Close depends on this to end its loop.
  util::Error Close() override {
    Forget();
    return inner_->Close();
  }
  util::Error Abort() override {
    Forget();
    return inner_->Abort();
  }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

  bool tcp() const { return tcp_; }
  std::shared_ptr<const bool> alive() const { return alive_; }
  AddrPort local() const { return local_; }
  // Repeat calls do nothing, because the weak pointer is reset; a table that is already destroyed
  // is skipped.
  void Forget() {
    if (auto table = table_.lock()) table->conns.erase(id_);
    table_.reset();
  }

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override {
    inner_->async_read_some(buffer, std::move(handler));
  }
  void StartWrite(asio::const_buffer buffer, Handler handler) override {
    inner_->async_write_some(buffer, std::move(handler));
  }

 private:
  std::unique_ptr<util::Conn> inner_;
  std::weak_ptr<Table> table_;
  bool tcp_;
  uint64_t id_;
  AddrPort local_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// UserDial calls shared_from_this, so a Dialer must be owned by a shared_ptr like the one returned
// here.
std::shared_ptr<Dialer> Dialer::Create(asio::any_io_executor executor, util::Logf logf) {
  return std::shared_ptr<Dialer>(new Dialer(std::move(executor), std::move(logf)));
}

Dialer::Dialer(asio::any_io_executor executor, util::Logf logf)
    : executor_(std::move(executor)),
      logf_(std::move(logf)),
      table_(std::make_shared<Table>()),
      prefer_ipv6_(util::EnvBool("LX_DEBUG_PREFER_IPV6_USERDIAL")) {}

Dialer::~Dialer() { Close().IgnoreError(); }

// Counts only the tracked host connections, TCP and UDP alike; netstack connections are never in
// the table.
size_t Dialer::SystemConnCount() const { return table_->conns.size(); }

util::Error Dialer::Close() {
  // Repeat calls return at once. After the first, SystemDial refuses new dials.
  if (closed_) return {};
  closed_ = true;
  // Closing removes each from the table.
  while (!table_->conns.empty()) table_->conns.begin()->second->Close().IgnoreError();
  return {};
}

void Dialer::OnLinkChange(const LinkChange& change) {
  // The initial report describes the starting state, so nothing is closed for it.
  if (change.initial) return;
  std::vector<Table::Tracked*> broken;
  for (auto& [id, conn] : table_->conns) {
    if (!conn->tcp()) continue;
    // True when the connection's local address is no longer among the reported addresses.
    bool gone = std::find(change.addresses.begin(), change.addresses.end(), conn->local().addr()) ==
                change.addresses.end();
    // A changed default interface or proxy, or a lost default route, breaks every tracked TCP
    // connection. UDP connections are never closed here.
    if (change.default_interface_changed || change.proxy_changed || !change.has_default_route || gone)
      broken.push_back(conn);
  }
  // Matches are collected first, because Forget erases from the map being iterated.
  for (Table::Tracked* conn : broken) {
    logf_("lxdial: closing system connection %v->%v due to link change", conn->LocalAddr(), conn->RemoteAddr());
    // Removed from the table at once, so the count drops and Dialer::Close will not touch it
    // again.
    conn->Forget();
    // The owner still holds the connection; it sees the close on its next
    // operation. Closing waits for a turn of the loop of its own.
    asio::post(executor_, [alive = conn->alive(), conn] {
      if (*alive) conn->Close().IgnoreError();
    });
  }
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dialer::SystemDial(util::Context ctx, std::string network,
                                                                              std::string address) {
  // Used only in error text; every network that is not UDP, unknown ones included, is labelled
  // "tcp".
  std::string proto = IsUDP(network) ? "udp" : "tcp";
  if (closed_) co_return util::Errorf("dial %s %s: %w", proto, address, util::ErrClosed());
  std::unique_ptr<util::Conn> conn;
  if (IsTCP(network)) {
    auto dialed = co_await util::DialTCP(ctx, address, {}, netns::DialControl(logf_));
    if (!dialed) co_return dialed.error();
    conn = std::move(*dialed);
  } else if (IsUDP(network)) {
    auto hp = util::SplitHostPort(address);
    if (!hp) co_return util::Errorf("dial udp %s: %w", address, hp.error());
    auto port = util::ParsePort(hp->port);
    if (!port) co_return util::Errorf("dial udp %s: %w", address, port.error());
    std::vector<Addr> addrs;
    if (auto literal = Addr::Parse(hp->host)) {
      addrs.push_back(*literal);
    } else {
      // The family passed to the resolver follows the suffix: "udp4" gives ip4, "udp6" gives ip6,
      // and plain "udp" gives ip.
      auto resolved = co_await dnscache::ResolveHost(ctx, hp->host, network == "udp4" ? "ip4" : network == "udp6" ? "ip6" : "ip");
      if (!resolved) co_return util::Errorf("dial udp %s: %w", address, resolved.error());
      addrs = std::move(*resolved);
    }
    if (addrs.empty()) co_return util::Errorf("dial udp %s: no suitable address", address);
    asio::ip::udp::socket socket(executor_);
    boost::system::error_code ec;
    // Only the first resolved address is used for UDP; there is no retry with later ones.
    asio::ip::udp::endpoint endpoint(asio::ip::make_address(addrs[0].String()), *port);
    socket.open(endpoint.protocol(), ec);
    if (ec) co_return util::Error::FromCode(ec, util::Sprintf("dial udp %s: %s", address, ec.message()));
    // The netns control hook runs on the open socket before connect, so its settings apply to the
    // connection.
    if (auto err = netns::Control(network, addrs[0].String(), socket.native_handle(),
                                  endpoint.protocol().family(), logf_)) {
      co_return util::Errorf("dial udp %s: %w", address, err);
    }
    // Connecting a UDP socket only fixes its peer, so reads and writes then use that one peer.
    socket.connect(endpoint, ec);
    if (ec) co_return util::Error::FromCode(ec, util::Sprintf("dial udp %s: %s", address, ec.message()));
    conn = std::make_unique<HostUDPConn>(std::move(socket));
  } else {
    co_return util::Errorf("dial %s %s: unknown network %s", network, address, network);
  }
  // Rechecked after the awaits, because Close may have run during the dial. The new connection is
  // closed instead of being tracked.
  if (closed_) {
    conn->Close().IgnoreError();
    co_return util::Errorf("dial %s %s: %w", proto, address, util::ErrClosed());
  }
  // Only TCP entries are subject to link-change closing.
  co_return std::unique_ptr<util::Conn>(std::make_unique<Table::Tracked>(std::move(conn), table_, proto == "tcp"));
}

asio::awaitable<util::Result<std::vector<Addr>>> Dialer::Candidates(util::Context ctx, std::string network,
                                                                     std::string host) {
  // A literal skips the hook and the resolver, and is returned unfiltered.
  if (auto literal = Addr::Parse(host)) co_return std::vector<Addr>{*literal};
  std::string name = Lower(host);
  // Lowercased with any trailing dot removed, so "Host.Example." and "host.example" reach
  // name_lookup_ as the same name.
  if (name.ends_with('.')) name.pop_back();
  if (name_lookup_) {
    if (auto addr = name_lookup_(name, network)) co_return std::vector<Addr>{*addr};
  }
  // "tcp4" and "udp4" give ip4, "tcp6" and "udp6" give ip6, and anything else gives ip.
  std::string family = network.ends_with('4') ? "ip4" : network.ends_with('6') ? "ip6" : "ip";
  HostResolver resolve = host_resolver_ ? host_resolver_ : HostResolver(&dnscache::ResolveHost);
  auto resolved = co_await resolve(ctx, host, family);
  if (!resolved) co_return resolved.error();
  std::vector<Addr> out;
  for (Addr a : *resolved) {
    a = a.Unmap();  // IPv4-mapped answers count as IPv4
    // Answers of the wrong family are dropped; if none remain, the lookup fails.
    if ((family == "ip4" && !a.Is4()) || (family == "ip6" && !a.Is6())) continue;
    out.push_back(a);
  }
  if (out.empty()) co_return util::Errorf("DNS lookup returned no results for %q", host);
  // IPv6 addresses move to the front while each family keeps its own order, so [v4a, v6a, v4b,
  // v6b] becomes [v6a, v6b, v4a, v4b].
  if (prefer_ipv6_) std::stable_partition(out.begin(), out.end(), [](const Addr& a) { return a.Is6(); });
  co_return out;
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dialer::DialOne(util::Context ctx, std::string network,
                                                                           AddrPort target) {
  // An address accepted by peer_test_ goes through the netstack; with no test installed,
  // everything goes through SystemDial.
  if (peer_test_ && peer_test_(target.addr())) {
    if (IsTCP(network)) {
      if (!netstack_dial_tcp_) co_return util::Error::New("Dialer not initialized correctly");
      // Copied into a local before the await, so this dial uses the same function throughout.
      NetstackDialTCP dial = netstack_dial_tcp_;
      co_return co_await dial(std::move(ctx), target);
    }
    if (!netstack_dial_udp_) co_return util::Error::New("Dialer not initialized correctly");
    // The netstack UDP dial returns at once, without awaiting.
    co_return netstack_dial_udp_(target);
  }
  co_return co_await SystemDial(std::move(ctx), std::move(network), target.String());
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Dialer::UserDial(util::Context ctx, std::string network,
                                                                            std::string address) {
  if (!IsTCP(network) && !IsUDP(network)) co_return util::Errorf("lxdial: unsupported network %q", network);
  auto hp = util::SplitHostPort(address);
  if (!hp) co_return hp.error();
  auto port = util::ParsePort(hp->port);
  if (!port) co_return util::Errorf("invalid port in address %q", address);
  auto candidates = co_await Candidates(ctx, network, hp->host);
  if (!candidates) co_return candidates.error();
  std::vector<AddrPort> targets;
  for (const Addr& a : *candidates) targets.emplace_back(a, *port);
  // UDP always takes the first candidate, and a single TCP candidate needs no race.
  if (targets.size() == 1 || IsUDP(network)) co_return co_await DialOne(std::move(ctx), std::move(network), targets[0]);

  // The lambda holds a shared pointer, so the Dialer stays alive while racing attempts are still
  // running.
  std::shared_ptr<Dialer> self = shared_from_this();
  dnscache::DialOneFunc dial_one = [self, network](util::Context c, AddrPort target) {
    return self->DialOne(std::move(c), network, target);
  };
  auto conn = co_await dnscache::RaceDial(ctx, std::move(targets), std::move(dial_one), kRaceStagger);
  // When the race fails after the caller's context has ended, the context's error is wrapped with
  // the network and address, so the caller sees that cause.
  if (!conn && ctx.Done())
    co_return util::Errorf("dial %s %s: %w", network, address, ctx.Err());
  co_return conn;
}

}  // namespace lxdial
