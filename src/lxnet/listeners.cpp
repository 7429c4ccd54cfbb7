/*
 * Keeps the node's own listeners for the userspace stack. Listen validates the request, picks an
 * ephemeral port for port 0, records a shared State under its key and returns a MeshListener over
 * it. After InstallIn, the stack asks the table about each new flow. ListenerFor finds the State
 * by exact address, or, for own addresses, by a host-less listener. HandOff then queues the
 * connection until Accept takes it or a timer closes it. Closing goes through CloseListener, which
 * removes the keys and shuts the State. Weak pointers let stack callbacks outlive both table and
 * listeners.
 */
#include "lxnet/listeners.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <deque>

#include <boost/asio/steady_timer.hpp>

#include "util/event.h"
#include "util/hostenv.h"
#include "util/format.h"
#include "util/hostport.h"

namespace lxnet {

namespace asio = boost::asio;
using util::netip::Addr;
using util::netip::AddrPort;

namespace {

// The empty network is accepted here and turned into "tcp" by Listen; any other name, such as
// "ip", is refused.
bool ValidNetwork(std::string_view network) {
  static constexpr std::array<std::string_view, 7> kNetworks = {"", "tcp", "tcp4", "tcp6", "udp", "udp4", "udp6"};
  return std::find(kNetworks.begin(), kNetworks.end(), network) != kNetworks.end();
}

// A port number, or a service name of the network's protocol.
util::Result<uint16_t> LookupPort(std::string_view network, const std::string& service) {
  // A number such as "80" is parsed directly. A service name is looked up under udp for any udp
  // network and under tcp otherwise, so "udp6" looks it up as udp.
  if (!util::IsServiceName(service)) return util::ParsePort(service);
  std::string proto = network.starts_with("udp") ? "udp" : "tcp";
  const auto port = util::ServicePort(proto, service);
  if (!port) return util::Errorf("lookup %s/%s: unknown port", proto, service);
  return *port;
}

// ErrClosed is wrapped with %w, so callers can still recognise a closed listener through the
// wrapping.
util::Error ClosedError() { return util::Errorf("lxnet: %w", util::ErrClosed()); }

}  // namespace

std::string ListenAddrText(Addr host, uint16_t port) {
  // A host-less listener on port 80 reads ":80"; otherwise host and port are joined by
  // JoinHostPort.
  if (!host.IsValid()) return ":" + std::to_string(port);
  return util::JoinHostPort(host.String(), std::to_string(port));
}

// One listener's state, shared by the table and the listener object:
// connections offered to it wait here, each at most a second, for Accept.
struct ListenerTable::State {
  explicit State(asio::any_io_executor ex) : executor(ex), ready(ex) {}

  // The id lets a timer find its own offer after Accept has taken earlier ones from the front of
  // the deque.
  struct Offer {
    uint64_t id;
    std::unique_ptr<util::Conn> conn;
    std::unique_ptr<asio::steady_timer> timer;
  };

  asio::any_io_executor executor;
  // Every key the table holds this State under; CloseListener erases each of them.
  std::vector<ListenKey> keys;
  std::string network, addr;
  std::deque<Offer> offers;
  uint64_t next_offer = 0;
  // Set when an offer arrives or the State closes. Waiters recheck the queue, because another
  // Accept may already have used the signal.
  util::Event ready;
  bool closed = false;

  // Takes a weak pointer, so a connection for a listener that is gone or closed is closed at once
  // instead of queued.
  static void HandOff(const std::weak_ptr<State>& weak, std::unique_ptr<util::Conn> conn) {
    auto s = weak.lock();
    if (!s || s->closed) {
      conn->Close().IgnoreError();
      return;
    }
    uint64_t id = ++s->next_offer;
    auto timer = std::make_unique<asio::steady_timer>(s->executor, kHandOffTimeout);
    // The callback holds the weak pointer and id, not an iterator, since the deque changes. A
    // cancelled timer reports an error code and leaves the offer alone.
    timer->async_wait([weak, id](boost::system::error_code ec) {
      auto s = weak.lock();
      if (ec || !s) return;
      auto it = std::find_if(s->offers.begin(), s->offers.end(), [id](const Offer& o) { return o.id == id; });
      if (it == s->offers.end()) return;
      it->conn->Close().IgnoreError();
      s->offers.erase(it);
    });
    // The timer's callback never runs inside async_wait, so the offer is in the queue before the
    // callback can look for it.
    s->offers.push_back(Offer{id, std::move(conn), std::move(timer)});
    s->ready.Set();
  }

  // Timers are cancelled before the queue is cleared, and ready is set so that a blocked Accept
  // wakes and returns the closed error.
  void Shut() {
    closed = true;
    for (Offer& o : offers) {
      o.timer->cancel();
      o.conn->Close().IgnoreError();
    }
    offers.clear();
    ready.Set();
  }
};

// The listener the caller holds; closing or dropping it leaves the table.
class MeshListener final : public util::Listener {
 public:
  MeshListener(std::shared_ptr<ListenerTable::State> s, std::weak_ptr<ListenerTable> table)
      : s_(std::move(s)), table_(std::move(table)) {}
  // Dropping a still-open listener closes it, which frees its key for a new Listen.
  ~MeshListener() override {
    if (!s_->closed) Close().IgnoreError();
  }

  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Accept() override {
    // The copy keeps the State alive while Accept is suspended.
    std::shared_ptr<ListenerTable::State> s = s_;
    while (s->offers.empty()) {
      if (s->closed) {
        s->ready.Set();  // the next waiting Accept sees it too
        co_return ClosedError();
      }
      co_await s->ready.Wait();
    }
    ListenerTable::State::Offer offer = std::move(s->offers.front());
    s->offers.pop_front();
    // Cancelling the timer keeps it from closing the connection now handed to the caller.
    offer.timer->cancel();
    // Passes the signal on when more offers remain or the State is closed, since each Accept uses
    // one signal.
    if (!s->offers.empty() || s->closed) s->ready.Set();
    co_return std::move(offer.conn);
  }

  util::Error Close() override {
    // Closing goes through the table so its keys are removed too; without the table only the State
    // is shut. A second Close returns the closed error either way.
    if (auto table = table_.lock()) return table->CloseListener(s_);
    if (s_->closed) return ClosedError();
    s_->Shut();
    return {};
  }

  std::string Addr() const override { return s_->addr; }
  const std::string& Network() const { return s_->network; }

 private:
  std::shared_ptr<ListenerTable::State> s_;
  std::weak_ptr<ListenerTable> table_;
};

// Listen and InstallIn call weak_from_this, which needs the table to be owned by a shared_ptr.
std::shared_ptr<ListenerTable> ListenerTable::Create(asio::any_io_executor executor, OwnAddrsFunc own_addrs) {
  return std::shared_ptr<ListenerTable>(new ListenerTable(std::move(executor), std::move(own_addrs)));
}

ListenerTable::ListenerTable(asio::any_io_executor executor, OwnAddrsFunc own_addrs)
    : executor_(std::move(executor)), own_addrs_(std::move(own_addrs)) {}

// Shuts every open listener, so their pending and later Accepts return the closed error.
ListenerTable::~ListenerTable() { CloseAll(); }

util::Result<std::unique_ptr<util::Listener>> ListenerTable::Listen(std::string_view network,
                                                                    std::string_view address,
                                                                    const std::function<util::Error()>& start) {
  if (!ValidNetwork(network)) return util::Error::New("unsupported network type");
  // A listener without a network would never match a flow: it is a TCP one.
  std::string net = network.empty() ? "tcp" : std::string(network);
  auto hp = util::SplitHostPort(address);
  if (!hp) return util::Errorf("lxnet: %w", hp.error());
  auto port = LookupPort(net, hp->port);
  if (!port) return util::Errorf("invalid port: %w", port.error());
  Addr host;
  if (!hp->host.empty()) {
    auto parsed = Addr::Parse(hp->host);
    if (!parsed) return util::Errorf("invalid Listen addr %q; host part must be empty or IP literal", hp->host);
    if (!parsed->IsUnspecified()) host = *parsed;
  }
  if (host.IsValid()) {
    // The family checks apply only to an explicit host: "tcp4" with host fd7a::1 is refused, while
    // "tcp4" with an empty host is accepted.
    if (net.ends_with('4') && !host.Is4()) return util::Errorf("invalid non-IPv4 addr %v for network %q", host, net);
    if (net.ends_with('6') && !host.Is6()) return util::Errorf("invalid non-IPv6 addr %v for network %q", host, net);
  }
  // Start runs only once the address has passed every check, so a malformed address never starts
  // the node.
  if (start) {
    if (util::Error err = start()) return err;
  }

  ListenKey key{net, host, *port, false};
  // Port 0 asks for a free ephemeral port with the same network and host.
  if (key.port == 0) {
    auto ephemeral = AllocateEphemeral(key);
    if (!ephemeral) return util::Error::New("lxnet: no available port in ephemeral range");
    key.port = *ephemeral;
  }
  std::string text = ListenAddrText(host, key.port);
  // Keys include the network text, so "tcp" and "tcp4" on the same host and port are separate
  // listeners.
  if (listeners_.contains(key)) return util::Errorf("lxnet: listener already open for %s, %s", net, text);
  auto state = std::make_shared<State>(executor_);
  state->keys = {key};
  state->network = net;
  state->addr = text;
  listeners_.emplace(key, state);
  return std::unique_ptr<util::Listener>(std::make_unique<MeshListener>(state, weak_from_this()));
}

std::optional<uint16_t> ListenerTable::AllocateEphemeral(const ListenKey& like) {
  // A next_port_ outside the range restarts the search at kEphemeralFirst.
  if (next_port_ < kEphemeralFirst || next_port_ > kEphemeralLast) next_port_ = kEphemeralFirst;
  const uint16_t first = next_port_;
  do {
    ListenKey key = like;
    key.port = next_port_;
    // After kEphemeralLast the cursor wraps to kEphemeralFirst. The loop tries each port of the
    // range once and returns nullopt only when all of them are taken for this network and host.
    next_port_ = next_port_ == kEphemeralLast ? kEphemeralFirst : static_cast<uint16_t>(next_port_ + 1);
    if (!listeners_.contains(key)) return key.port;
  } while (next_port_ != first);
  return std::nullopt;
}

util::Error ListenerTable::CloseListener(const std::shared_ptr<State>& state) {
  if (state->closed) return ClosedError();
  for (const ListenKey& key : state->keys) {
    auto it = listeners_.find(key);
    // Only entries that still point at this State are erased, so a different State under an equal
    // key stays.
    if (it != listeners_.end() && it->second == state) listeners_.erase(it);
  }
  state->Shut();
  return {};
}

void ListenerTable::CloseAll() {
  // Each CloseListener erases the keys of the first entry, so begin() is read afresh and the loop
  // ends once the map is empty.
  while (!listeners_.empty()) {
    std::shared_ptr<State> state = listeners_.begin()->second;
    CloseListener(state).IgnoreError();
  }
}

std::shared_ptr<ListenerTable::State> ListenerTable::ListenerFor(std::string_view family, AddrPort dst) const {
  std::string by_family = std::string(family) + (dst.addr().Is4() ? "4" : "6");
  auto find = [&](Addr host) -> std::shared_ptr<State> {
    for (const std::string& network : {by_family, std::string(family)}) {
      auto it = listeners_.find(ListenKey{network, host, dst.port(), false});
      if (it != listeners_.end()) return it->second;
    }
    return nullptr;
  };
  if (auto s = find(dst.addr())) return s;
  if (own_addrs_) {
    auto [v4, v6] = own_addrs_();
    if ((v4.IsValid() && dst.addr() == v4) || (v6.IsValid() && dst.addr() == v6)) return find(Addr());
  }
  return nullptr;
}

void ListenerTable::InstallIn(netstack::Impl& stack) {
  std::weak_ptr<ListenerTable> weak = weak_from_this();
  // Captures only a weak pointer, so once the table is gone the stack gets a default claim.
  stack.SetTCPHandlerForFlow([weak](AddrPort src, AddrPort dst) {
    auto table = weak.lock();
    return table ? table->GetTCPHandlerForFlow(src, dst) : netstack::FlowClaim<netstack::TCPHandler>();
  });
  stack.SetUDPHandlerForFlow([weak](AddrPort src, AddrPort dst) {
    auto table = weak.lock();
    return table ? table->GetUDPHandlerForFlow(src, dst) : netstack::FlowClaim<netstack::UDPHandler>();
  });
}

netstack::FlowClaim<netstack::TCPHandler> ListenerTable::GetTCPHandlerForFlow(AddrPort src, AddrPort dst) {
  netstack::FlowClaim<netstack::TCPHandler> claim;
  // Setting intercept first means a flow this table is asked about stays claimed whatever the
  // lookup finds, unless a fallback's claim replaces it.
  claim.intercept = true;
  if (auto s = ListenerFor("tcp", dst)) {
    // The handler holds the State weakly, so a listener closed between claim and hand-off has the
    // connection closed in HandOff.
    claim.handler = [weak = std::weak_ptr<State>(s)](std::unique_ptr<util::Conn> conn) {
      State::HandOff(weak, std::move(conn));
    };
    return claim;
  }
  // Fallbacks are asked in order, and the first that intercepts wins.
  for (const FallbackTCPHandler& fallback : fallbacks_) {
    auto other = fallback(src, dst);
    if (other.intercept) return other;
  }
  return claim;  // claimed without handler: reset, never forwarded
}

netstack::FlowClaim<netstack::UDPHandler> ListenerTable::GetUDPHandlerForFlow(AddrPort, AddrPort dst) {
  netstack::FlowClaim<netstack::UDPHandler> claim;
  claim.intercept = true;
  if (auto s = ListenerFor("udp", dst)) {
    // UDP has no fallbacks and ignores the source. Each UDPConn is wrapped as a Conn so that it
    // queues like a TCP connection.
    claim.handler = [weak = std::weak_ptr<State>(s), executor = executor_](std::unique_ptr<netstack::UDPConn> conn) {
      State::HandOff(weak, netstack::UDPConnAsConn(executor, std::move(conn)));
    };
  }
  return claim;
}

}  // namespace lxnet
