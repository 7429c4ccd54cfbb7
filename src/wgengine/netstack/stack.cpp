/*
 * Runs lwIP on one asio executor behind a virtual interface. Inbound packets are parsed, screened
 * for new TCP and UDP flows and fed to ip4_input or ip6_input, while each packet lwIP emits is
 * copied by Output4/Output6 into an outbound queue and handed to its sink by a posted Flush. A new
 * TCP flow is accepted by creating a listening pcb on its destination just before lwIP sees the
 * SYN; the accepted pcb is matched back to the pending handler by its local and remote address.
 * lwIP's timers are driven by one steady_timer rearmed after inputs, dials and expiries. All
 * stacks share lwIP's global pcb lists, so lookups filter by this stack's netif index.
 */
#include "wgengine/netstack/stack.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>

#include "lwip/init.h"
#include "lwip/ip4.h"
#include "lwip/ip6.h"
#include "lwip/pbuf.h"
#include "lwip/priv/tcp_priv.h"
#include "lwip/tcp.h"
#include "lwip/timeouts.h"
#include "lwip/udp.h"
#include "lwip_hooks.h"
#include "util/event.h"
#include "util/format.h"
#include "util/hostport.h"
#include "wgengine/netstack/lwip_addr.h"
#include "wgengine/netstack/tcp_conn.h"

namespace netstack {

namespace asio = boost::asio;
using util::netip::Addr;
using util::netip::AddrPort;

namespace {

// lwIP keeps one core per process; it may only ever be entered from one
// thread at a time, which here means: every stack runs on one thread.
std::once_flag lwip_initialized;
// Stacks started and not yet closed; while above zero, Create only succeeds on owner_thread, and
// once it drops to zero any thread may start a stack.
int live_stacks = 0;
std::thread::id owner_thread;

// Resets and ICMP errors that belong to no connection leave through the
// interface of the stack that is running.
class OutputScope {
 public:
  // Saves the current output interface and restores it on destruction, so a nested scope puts back
  // the outer one.
  explicit OutputScope(struct netif* netif) : saved_(brim_lwip_output_netif()) { brim_lwip_set_output_netif(netif); }
  ~OutputScope() { brim_lwip_set_output_netif(saved_); }

 private:
  struct netif* saved_;
};

// A pcb's endpoints as AddrPort, used to match accepted pcbs against FlowKey entries and
// listeners.
AddrPort LocalOf(const tcp_pcb* pcb) { return AddrPort(FromLwip(pcb->local_ip), pcb->local_port); }
AddrPort RemoteOf(const tcp_pcb* pcb) { return AddrPort(FromLwip(pcb->remote_ip), pcb->remote_port); }

}  // namespace

// A listener made by ListenTCP: lwIP's listening pcb and a bounded queue of
// accepted connections.
class Stack::TCPListener final : public util::Listener {
 public:
  // Connections accepted but not yet taken by Accept; OnAccept aborts any beyond this count.
  static constexpr size_t kBacklog = 128;

  // The stack must be alive here, since the event is built on its executor; the listener becomes
  // the pcb's callback argument.
  TCPListener(std::weak_ptr<Stack> stack, tcp_pcb* pcb, AddrPort addr)
      : stack_(std::move(stack)), pcb_(pcb), addr_(addr), ready_(stack_.lock()->executor_) {
    tcp_arg(pcb_, this);
    tcp_accept(pcb_, &TCPListener::OnAccept);
  }
  ~TCPListener() override { Close().IgnoreError(); }

  // Queued connections are taken before closed_ is checked, but Abandon clears the queue, so after
  // Close only the closed error remains.
  asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Accept() override {
    while (queue_.empty()) {
      if (closed_) co_return util::Errorf("accept tcp %s: %w", Addr(), util::ErrClosed());
      co_await ready_.Wait();
    }
    auto conn = std::move(queue_.front());
    queue_.pop_front();
    co_return conn;
  }

  // A second Close, including the destructor's, returns ErrClosed; removal from the stack's list
  // comes first so HasListenerFor and OnFlowAccept stop seeing this listener.
  util::Error Close() override {
    if (closed_) return util::Errorf("close tcp %s: %w", Addr(), util::ErrClosed());
    if (auto stack = stack_.lock()) std::erase(stack->listeners_, this);
    Abandon();
    return {};
  }

  std::string Addr() const override { return addr_.String(); }

  bool Matches(AddrPort dst) const {
    if (closed_ || dst.port() != addr_.port() || dst.addr().Is4() != addr_.addr().Is4()) return false;
    return addr_.addr().IsUnspecified() || addr_.addr() == dst.addr();
  }

  void Push(std::unique_ptr<util::Conn> conn) {
    queue_.push_back(std::move(conn));
    ready_.Set();
  }

  // Stops listening; queued connections are closed.
  void Abandon() {
    closed_ = true;
    if (pcb_) {
      // Callbacks are cleared before closing so lwIP cannot call back into this listener after it
      // is gone.
      tcp_arg(pcb_, nullptr);
      tcp_accept(pcb_, nullptr);
      tcp_close(pcb_);
      pcb_ = nullptr;
    }
    queue_.clear();
    // Wakes a waiting Accept so it sees closed_.
    ready_.Set();
  }

 private:
  // Runs inside lwIP; after tcp_abort it must return ERR_ABRT so lwIP does not touch the freed
  // pcb. Connections are refused when the stack is gone or the backlog is full.
  static err_t OnAccept(void* arg, tcp_pcb* pcb, err_t err) {
    auto* self = static_cast<TCPListener*>(arg);
    if (err != ERR_OK || !pcb) return ERR_VAL;
    auto stack = self->stack_.lock();
    if (!stack || self->queue_.size() >= kBacklog) {
      tcp_abort(pcb);
      return ERR_ABRT;
    }
    self->Push(AdoptTCP(stack->executor_, pcb));
    return ERR_OK;
  }

  std::weak_ptr<Stack> stack_;
  tcp_pcb* pcb_;
  AddrPort addr_;
  std::deque<std::unique_ptr<util::Conn>> queue_;
  util::Event ready_;
  bool closed_ = false;
};

// Refuses another thread only while some stack is live; lwIP is initialized once per process.
util::Result<std::shared_ptr<Stack>> Stack::Create(asio::any_io_executor executor, Options options) {
  if (live_stacks > 0 && owner_thread != std::this_thread::get_id())
    return util::Error::New("netstack: the TCP/IP core is in use on another thread");
  std::call_once(lwip_initialized, [] { lwip_init(); });
  // Start must run after the shared_ptr owns the stack, because ArmTimer captures weak_from_this,
  // which would otherwise be empty.
  std::shared_ptr<Stack> stack(new Stack(std::move(executor), std::move(options)));
  if (util::Error err = stack->Start()) return err;
  return stack;
}

Stack::Stack(asio::any_io_executor executor, Options options)
    : executor_(executor), options_(std::move(options)), timer_(executor) {}

Stack::~Stack() { Close(); }

// up_ and the thread bookkeeping change only after netif_add succeeds, so a failed Start leaves
// live_stacks untouched and the destructor's Close does nothing.
util::Error Stack::Start() {
  if (!netif_add(&netif_, nullptr, nullptr, nullptr, this, &Stack::InitNetif, &ip_input))
    return util::Error::New("netstack: could not create netstack NIC");
  netif_set_up(&netif_);
  netif_set_link_up(&netif_);
  up_ = true;
  owner_thread = std::this_thread::get_id();
  ++live_stacks;
  ArmTimer();
  return {};
}

// Called by netif_add with the stack as state; both output hooks send every emitted packet to
// QueueOutbound.
err_t Stack::InitNetif(struct netif* netif) {
  auto* self = static_cast<Stack*>(netif->state);
  netif->name[0] = 'm';
  netif->name[1] = 'n';
  netif->mtu = self->options_.MTU;
  netif->output = &Stack::Output4;
  netif->output_ip6 = &Stack::Output6;
  netif->flags = 0;  // no link layer, no broadcast
  return ERR_OK;
}

// The queues are emptied before the pcbs are aborted, so the resets tcp_abort emits (up_ is still
// true) stay queued and are flushed afterwards; the interface is removed only once no pcb of it is
// left.
void Stack::Close() {
  if (!up_) return;
  OutputScope scope(&netif_);
  for (TCPListener* l : std::exchange(listeners_, {})) l->Abandon();
  for (auto& [dst, pcb] : std::exchange(flow_listeners_, {})) tcp_close(pcb);
  pending_flows_.clear();
  for (OutQueue& q : out_queues_) q.packets.clear();
  u8_t index = netif_get_index(&netif_);
  // Aborting tells each connection through its error callback.
  for (tcp_pcb** list : {&tcp_active_pcbs, &tcp_tw_pcbs}) {
    // tcp_abort unlinks and frees the pcb, so the walk restarts from the list head after each
    // abort instead of following pcb->next.
    for (bool found = true; found;) {
      found = false;
      for (tcp_pcb* pcb = *list; pcb; pcb = pcb->next) {
        if (pcb->netif_idx == index) {
          tcp_abort(pcb);
          found = true;
          break;
        }
      }
    }
  }
  UDPConn::AbandonAll(&netif_);
  netif_remove(&netif_);
  up_ = false;
  timer_.cancel();
  --live_stacks;
}

void Stack::SetAddresses(std::vector<util::netip::Prefix> prefixes) { addresses_ = std::move(prefixes); }

bool Stack::IsLocalIP(Addr addr) const {
  return std::any_of(addresses_.begin(), addresses_.end(), [&](const auto& p) { return p.addr() == addr; });
}

void Stack::InjectInbound(std::span<const uint8_t> packet) {
  auto info = ParsePacket(packet);
  if (!info) {
    ++stats_.inbound_dropped;
    return;
  }
  InjectParsed(packet, *info);
}

void Stack::InjectParsed(std::span<const uint8_t> packet, const PacketInfo& parsed) {
  const PacketInfo* info = &parsed;
  // Echo requests for other addresses are not ours to answer.
  if (!up_ || (info->IsEchoRequest() && !IsLocalIP(info->dst))) {
    ++stats_.inbound_dropped;
    return;
  }
  OutputScope scope(&netif_);
  // A SYN HandleSyn refuses or ignores never reaches lwIP; a refused one was already counted and
  // answered there.
  if (info->IsTCPSyn() && !HandleSyn(*info)) {
    ArmTimer();
    return;
  }
  if (info->transport && info->proto == kProtoUDP && !HandleUDP(*info)) {
    ++stats_.inbound_dropped;
    return;
  }
  // A packet that fits a pool buffer takes one; larger ones, or any when
  // the pool is empty, come from the heap.
  auto len = static_cast<u16_t>(info->length);
  // ParsePacket's 65535-byte cap keeps the u16_t length exact, and pbuf_take copies only
  // info->length bytes, leaving any padding out.
  pbuf* p = len <= PBUF_POOL_BUFSIZE ? pbuf_alloc(PBUF_RAW, len, PBUF_POOL) : nullptr;
  if (!p) p = pbuf_alloc(PBUF_RAW, len, PBUF_RAM);
  if (!p) {
    ++stats_.inbound_dropped;
    return;
  }
  pbuf_take(p, packet.data(), len);
  // lwIP takes ownership of the pbuf here.
  if (info->version == 4)
    ip4_input(p, &netif_);
  else
    ip6_input(p, &netif_);
  brim_lwip_release_destination(&netif_);
  // Rearms in case the input started an lwIP timer.
  ArmTimer();
}

// Returns false when the SYN must not reach lwIP and true when lwIP should process it. FlowKey is
// from the stack's side: local is the packet's destination, remote its source.
bool Stack::HandleSyn(const PacketInfo& info) {
  AddrPort src(info.src, info.src_port), dst(info.dst, info.dst_port);
  FlowKey key{dst, src};
  // A retransmitted SYN, or one for a listener: lwIP knows what to do.
  if (pending_flows_.contains(key) || HasActiveFlow(key) || HasListenerFor(dst)) return true;
  // With no flow handler set, the default decision has no handler, so the SYN is reset.
  TCPFlowDecision decision = tcp_flow_ ? tcp_flow_(src, dst) : TCPFlowDecision();
  if (decision.ignore) return false;
  TCPHandler handler = std::move(decision.handler);
  if (handler) {
    // The flow listener must exist before lwIP sees the SYN, since lwIP needs a listening pcb on
    // the destination to accept it.
    if (util::Error err = EnsureFlowListener(dst)) {
      options_.Logf("netstack: cannot accept %v -> %v: %v", src, dst, err);
      handler = nullptr;
    }
  }
  if (!handler) {
    SendReset(info);
    ++stats_.inbound_dropped;
    return false;
  }
  // The handler waits here until OnFlowAccept finds the finished handshake under the same key, or
  // Sweep drops it once no active pcb matches.
  pending_flows_.emplace(key, std::move(handler));
  return true;
}

// A datagram that no socket takes starts a flow when the UDP flow handler
// wants it; false drops it.
bool Stack::HandleUDP(const PacketInfo& info) {
  AddrPort src(info.src, info.src_port), dst(info.dst, info.dst_port);
  // Existing sockets, or the lack of a UDP flow handler, leave the datagram to lwIP.
  if (!udp_flow_ || HasUDPEndpoint(src, dst)) return true;
  UDPHandler handler = udp_flow_(src, dst);
  if (!handler) return false;
  // Bound to the packet's destination and connected to its source.
  auto conn = UDPConn::Bind(executor_, &netif_, dst, src, /*connect=*/true);
  if (!conn) {
    options_.Logf("netstack: cannot accept udp %v -> %v: %v", src, dst, conn.error());
    return false;
  }
  // The socket exists before lwIP sees the datagram, which lands in its queue.
  asio::post(executor_, [handler = std::move(handler), c = std::move(*conn)]() mutable { handler(std::move(c)); });
  return true;
}

bool Stack::HasTCPEndpoint(AddrPort src, AddrPort dst) const {
  FlowKey key{dst, src};
  return pending_flows_.contains(key) || HasActiveFlow(key) || HasListenerFor(dst);
}

// An unconnected pcb on the port takes datagrams from any source, a connected one only from its
// remote address and port; the bound address must be unspecified or equal to dst's, and of the
// same family.
bool Stack::HasUDPEndpoint(AddrPort src, AddrPort dst) const {
  if (!up_) return false;
  u8_t index = netif_get_index(&netif_);
  ip_addr_t local = ToLwip(dst.addr()), remote = ToLwip(src.addr());
  for (udp_pcb* pcb = udp_pcbs; pcb; pcb = pcb->next) {
    if (pcb->netif_idx != index || pcb->local_port != dst.port()) continue;
    if (IP_GET_TYPE(&pcb->local_ip) != IP_GET_TYPE(&local)) continue;
    if (!ip_addr_isany(&pcb->local_ip) && !ip_addr_cmp(&pcb->local_ip, &local)) continue;
    if (!(pcb->flags & UDP_FLAGS_CONNECTED)) return true;
    if (pcb->remote_port == src.port() && ip_addr_cmp(&pcb->remote_ip, &remote)) return true;
  }
  return false;
}

// Walks lwIP's global active list filtered to this interface, which also holds handshakes in
// progress; ports are compared before the address conversions as a cheap first test.
bool Stack::HasActiveFlow(const FlowKey& key) const {
  u8_t index = netif_get_index(&netif_);
  for (tcp_pcb* pcb = tcp_active_pcbs; pcb; pcb = pcb->next)
    if (pcb->netif_idx == index && pcb->local_port == key.local.port() && pcb->remote_port == key.remote.port() &&
        LocalOf(pcb) == key.local && RemoteOf(pcb) == key.remote)
      return true;
  return false;
}

bool Stack::HasListenerFor(AddrPort dst) const {
  return std::any_of(listeners_.begin(), listeners_.end(), [&](TCPListener* l) { return l->Matches(dst); });
}

// The reset acknowledges seq + 1 because a SYN consumes one sequence number, e.g. SYN seq 1000
// gives ack 1001; its own sequence number is 0, and it leaves through the current output scope.
void Stack::SendReset(const PacketInfo& info) {
  ip_addr_t local = ToLwip(info.dst), remote = ToLwip(info.src);
  tcp_rst(nullptr, 0, info.tcp_seq + 1, &local, &remote, info.dst_port, info.src_port);
}

// One listening pcb per destination, shared by every pending flow to it and bound to this
// interface only.
util::Error Stack::EnsureFlowListener(AddrPort dst) {
  if (flow_listeners_.contains(dst)) return {};
  tcp_pcb* pcb = tcp_new_ip_type(dst.addr().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) return util::Error::New("out of TCP connections");
  // SOF_REUSEADDR lets this bind sit beside a ListenTCP listener on the same address and port;
  // OnFlowAccept hands such connections over.
  ip_set_option(pcb, SOF_REUSEADDR);
  tcp_bind_netif(pcb, &netif_);
  ip_addr_t addr = ToLwip(dst.addr());
  if (err_t err = tcp_bind(pcb, &addr, dst.port()); err != ERR_OK) {
    tcp_close(pcb);
    return util::Errorf("bind: lwIP error %d", int(err));
  }
  // On success tcp_listen frees pcb and returns a new listening pcb; on failure pcb is still ours
  // to close.
  tcp_pcb* listening = tcp_listen(pcb);
  if (!listening) {
    tcp_close(pcb);
    return util::Error::New("listen: out of memory");
  }
  tcp_arg(listening, this);
  tcp_accept(listening, &Stack::OnFlowAccept);
  flow_listeners_.emplace(dst, listening);
  return {};
}

// Runs inside lwIP when a handshake completes on a flow listener. Sweep is posted so the listener
// can be closed, outside this callback, once no flow waits on it.
err_t Stack::OnFlowAccept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<Stack*>(arg);
  if (err != ERR_OK || !pcb) return ERR_VAL;
  asio::post(self->executor_, [w = self->weak_from_this()] {
    if (auto s = w.lock()) s->Sweep();
  });
  auto it = self->pending_flows_.find(FlowKey{LocalOf(pcb), RemoteOf(pcb)});
  if (it != self->pending_flows_.end()) {
    // lwIP's keep_idle and keep_intvl are in milliseconds, the options' unit.
    if (self->options_.KeepAlive) {
      ip_set_option(pcb, SOF_KEEPALIVE);
      if (self->options_.KeepAliveIdle.count() > 0)
        pcb->keep_idle = static_cast<u32_t>(self->options_.KeepAliveIdle.count());
      if (self->options_.KeepAliveInterval.count() > 0)
        pcb->keep_intvl = static_cast<u32_t>(self->options_.KeepAliveInterval.count());
    }
    TCPHandler handler = std::move(it->second);
    self->pending_flows_.erase(it);
    // The pcb is wrapped now while it is valid, but the handler runs later on the loop, never from
    // inside lwIP.
    asio::post(self->executor_, [handler = std::move(handler), conn = AdoptTCP(self->executor_, pcb)]() mutable {
      handler(std::move(conn));
    });
    return ERR_OK;
  }
  // A SYN let through for a listener may land on the flow listener of the
  // same address and port.
  for (TCPListener* l : self->listeners_) {
    if (l->Matches(LocalOf(pcb))) {
      l->Push(AdoptTCP(self->executor_, pcb));
      return ERR_OK;
    }
  }
  // Nothing wants the connection; ERR_ABRT must follow tcp_abort in the callback.
  tcp_abort(pcb);
  return ERR_ABRT;
}

// Forgets flows whose handshake died and closes flow listeners nobody waits on.
void Stack::Sweep() {
  if (!up_) return;
  // A pending flow is dead once no active pcb has its key, e.g. after its handshake was reset; its
  // handler is dropped without being called.
  std::erase_if(pending_flows_, [&](const auto& entry) { return !HasActiveFlow(entry.first); });
  // A flow listener stays open only while some pending flow has its address and port as local end.
  std::erase_if(flow_listeners_, [&](const auto& entry) {
    bool waited_on = std::any_of(pending_flows_.begin(), pending_flows_.end(),
                                 [&](const auto& flow) { return flow.first.local == entry.first; });
    if (!waited_on) tcp_close(entry.second);
    return !waited_on;
  });
}

util::Result<std::unique_ptr<util::Listener>> Stack::ListenTCP(std::string_view network, std::string_view address) {
  if (network != "tcp4" && network != "tcp6") return util::Errorf("netstack: unsupported network %q", network);
  auto parsed = AddrPort::Parse(address);
  if (!parsed) return util::Errorf("netstack: ParseAddrPort(%q): %w", address, parsed.error());
  AddrPort addr = *parsed;
  if (network == "tcp4" && !addr.addr().Is4()) return util::Error::New("netstack: tcp4 requires an IPv4 address");
  if (network == "tcp6" && !addr.addr().Is6()) return util::Error::New("netstack: tcp6 requires an IPv6 address");
  if (!up_) return util::Errorf("listen tcp %s: %w", address, util::ErrClosed());

  tcp_pcb* pcb = tcp_new_ip_type(addr.addr().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) return util::Errorf("listen tcp %s: out of TCP connections", address);
  ip_set_option(pcb, SOF_REUSEADDR);
  tcp_bind_netif(pcb, &netif_);
  ip_addr_t ip = ToLwip(addr.addr());
  if (err_t err = tcp_bind(pcb, &ip, addr.port()); err != ERR_OK) {
    tcp_close(pcb);
    return util::Errorf("listen tcp %s: bind: %s", address, err == ERR_USE ? "address already in use" : "failed");
  }
  tcp_pcb* listening = tcp_listen(pcb);
  if (!listening) {
    tcp_close(pcb);
    return util::Errorf("listen tcp %s: out of memory", address);
  }
  // With port 0, lwIP picked a port at bind, so the listener reports the listening pcb's port
  // rather than 0.
  AddrPort bound(addr.addr(), listening->local_port);
  auto listener = std::make_unique<TCPListener>(weak_from_this(), listening, bound);
  // Registered so HandleSyn passes its SYNs to lwIP and OnFlowAccept can hand it connections;
  // Close on either side unregisters it.
  listeners_.push_back(listener.get());
  return std::unique_ptr<util::Listener>(std::move(listener));
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> Stack::DialContextTCPWithBind(util::Context ctx,
                                                                                        Addr local,
                                                                                        AddrPort remote) {
  if (!up_) co_return util::Errorf("dial tcp %v: %w", remote, util::ErrClosed());
  // The shared_ptr keeps the stack alive across the co_await.
  auto self = shared_from_this();  // the stack outlives the dial
  // The SYN's retransmission timer starts once the dial has begun.
  asio::post(executor_, [w = weak_from_this()] {
    if (auto s = w.lock()) s->ArmTimer();
  });
  auto conn = co_await DialTCP(std::move(ctx), &netif_, local, remote);
  ArmTimer();
  co_return conn;
}

util::Result<std::unique_ptr<UDPConn>> Stack::DialContextUDPWithBind(AddrPort local, AddrPort remote) {
  if (!up_) return util::Errorf("dial udp %v: %w", remote, util::ErrClosed());
  auto conn = UDPConn::Bind(executor_, &netif_, local, remote, /*connect=*/false);
  ArmTimer();
  return conn;
}

// lwIP sees every send succeed; packets that cannot be queued are counted in outbound_dropped.
err_t Stack::Output4(struct netif* netif, struct pbuf* p, const ip4_addr_t*) {
  static_cast<Stack*>(netif->state)->QueueOutbound(p);
  return ERR_OK;
}

err_t Stack::Output6(struct netif* netif, struct pbuf* p, const ip6_addr_t*) {
  static_cast<Stack*>(netif->state)->QueueOutbound(p);
  return ERR_OK;
}

// Wraps a per-packet function as a batch sink; an empty function leaves the queue without a sink,
// so its packets are dropped.
void Stack::SetQueueSink(size_t queue, OutboundFunc fn) {
  OutboundBatchFunc batch;
  if (fn) {
    batch = [fn = std::move(fn)](std::span<const std::span<const uint8_t>> packets) {
      for (std::span<const uint8_t> p : packets) fn(p);
    };
  }
  SetQueueBatchSink(queue, std::move(batch));
}

void Stack::SetQueueBatchSink(size_t queue, OutboundBatchFunc fn) {
  // Queue numbers outside 1..kOutboundQueues are ignored; slot 0 never gets a sink.
  if (queue >= 1 && queue <= kOutboundQueues) out_queues_[queue].sink = std::move(fn);
}

// Runs inside lwIP: copies the packet into its queue and leaves the rest to
// Flush.
void Stack::QueueOutbound(struct pbuf* p) {
  if (!up_) {
    ++stats_.outbound_dropped;
    return;
  }
  // A reused buffer keeps its capacity, so resize rarely allocates.
  std::vector<uint8_t> buffer;
  if (!free_buffers_.empty()) {
    buffer = std::move(free_buffers_.back());
    free_buffers_.pop_back();
  }
  buffer.resize(p->tot_len);
  // Flattens a possibly chained pbuf; lwIP keeps ownership of p after output returns, so the bytes
  // must be copied.
  pbuf_copy_partial(p, buffer.data(), p->tot_len, 0);
  size_t queue = router_ ? router_(buffer) : 1;
  // An out-of-range router result is logged and the packet dropped through queue 0, which is never
  // flushed.
  if (queue < 1 || queue > kOutboundQueues) {
    options_.Logf("[unexpected] netstack: outbound queue router returned %v, outside 1..%v", queue, kOutboundQueues);
    queue = 0;
  }
  // At the cap, e.g. the 513th packet with OutboundQueue 512, the packet is dropped and its buffer
  // goes back to the free list.
  if (queue == 0 || out_queues_[queue].packets.size() >= options_.OutboundQueue) {
    ++stats_.outbound_dropped;
    free_buffers_.push_back(std::move(buffer));
    return;
  }
  out_queues_[queue].packets.push_back(std::move(buffer));
  PostFlush(queue);
}

void Stack::PostFlush(size_t queue) {
  // At most one Flush per queue is posted at a time; the weak pointer turns a Flush after
  // destruction into nothing.
  if (out_queues_[queue].flush_posted) return;
  out_queues_[queue].flush_posted = true;
  asio::post(executor_, [w = weak_from_this(), queue] {
    if (auto s = w.lock()) s->Flush(queue);
  });
}

void Stack::Flush(size_t queue) {
  OutQueue& q = out_queues_[queue];
  // Cleared first so packets the sink queues schedule a new Flush.
  q.flush_posted = false;
  if (q.packets.empty()) return;
  // Only what was queued before, as one batch: packets the sink causes wait
  // for the next round, so the loop stays fair. The vectors are swapped, not
  // reallocated.
  std::vector<std::vector<uint8_t>> batch = std::move(flushing_);
  std::vector<std::span<const uint8_t>> spans = std::move(flushing_spans_);
  batch.clear();
  spans.clear();
  std::swap(batch, q.packets);
  // The spans point into batch, which lives until the sink returns.
  for (const auto& b : batch) spans.emplace_back(b);
  if (q.sink)
    q.sink(spans);
  else
    stats_.outbound_dropped += batch.size();
  for (auto& b : batch) {
    // At most OutboundQueue buffers are kept for reuse; the rest are freed.
    if (free_buffers_.size() < options_.OutboundQueue) free_buffers_.push_back(std::move(b));
  }
  batch.clear();
  spans.clear();
  // A sink that flushed another queue meanwhile left its own vectors here.
  if (flushing_.capacity() < batch.capacity()) {
    flushing_ = std::move(batch);
    flushing_spans_ = std::move(spans);
  }
  // Packets queued during the sink call go out in a later Flush.
  if (!q.packets.empty()) PostFlush(queue);
}

// Arms only when lwIP's next timeout is earlier than the one already armed: armed for 250 ms
// ahead, a sleep of 100 ms rearms, one of 300 ms does not.
void Stack::ArmTimer() {
  if (!up_) return;
  u32_t sleep = sys_timeouts_sleeptime();
  if (sleep == SYS_TIMEOUTS_SLEEPTIME_INFINITE) return;
  auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(sleep);
  if (timer_armed_ && due >= timer_due_) return;
  timer_armed_ = true;
  timer_due_ = due;
  // The generation lets OnTimer ignore a wait superseded by a later arm; expires_at also cancels
  // the earlier wait, which then returns an error code.
  uint64_t generation = ++timer_generation_;
  timer_.expires_at(due);
  timer_.async_wait([w = weak_from_this(), generation](boost::system::error_code ec) {
    if (ec) return;
    if (auto s = w.lock()) s->OnTimer(generation);
  });
}

void Stack::OnTimer(uint64_t generation) {
  // timer_armed_ is cleared before lwIP's timeouts run so the closing ArmTimer always arms for the
  // next one; Sweep here catches handshakes that timed out inside lwIP.
  if (generation != timer_generation_ || !up_) return;
  timer_armed_ = false;
  {
    OutputScope scope(&netif_);
    sys_check_timeouts();
  }
  Sweep();
  ArmTimer();
}

}  // namespace netstack
