#include "wgengine/netstack/udp_conn.h"

#include <algorithm>
#include <cstring>

#include "lwip/udp.h"
#include "util/format.h"
#include "wgengine/netstack/lwip_addr.h"

namespace netstack {

util::Result<std::unique_ptr<UDPConn>> UDPConn::Bind(boost::asio::any_io_executor executor, netif* netif,
                                                     util::netip::AddrPort local, util::netip::AddrPort remote) {
  if (!local.addr().IsValid()) return util::Error::New("netstack: UDP bind needs a local address");
  if (remote.IsValid() && remote.addr().Is4() != local.addr().Is4())
    return util::Errorf("netstack: cannot send from %v to %v", local.addr(), remote);
  std::unique_ptr<UDPConn> conn(new UDPConn(executor, remote));
  udp_pcb* pcb = udp_new_ip_type(local.addr().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) return util::Error::New("netstack: out of UDP sockets");
  udp_bind_netif(pcb, netif);
  ip_addr_t ip = ToLwip(local.addr());
  if (err_t err = udp_bind(pcb, &ip, local.port()); err != ERR_OK) {
    udp_remove(pcb);
    return util::Errorf("netstack: bind udp %v: %s", local, err == ERR_USE ? "address already in use" : "failed");
  }
  conn->pcb_ = pcb;
  conn->local_ = util::netip::AddrPort(local.addr(), pcb->local_port);
  udp_recv(pcb, &UDPConn::OnRecv, conn.get());
  return conn;
}

UDPConn::~UDPConn() { Close(); }

void UDPConn::OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* self = static_cast<UDPConn*>(arg);
  if (self->queue_.size() < kQueueLimit) {
    std::vector<uint8_t> data(p->tot_len);
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    self->queue_.emplace_back(std::move(data), util::netip::AddrPort(FromLwip(*addr), port));
    self->arrived_.Set();
  }
  pbuf_free(p);
}

util::Error UDPConn::WriteTo(std::span<const uint8_t> data, util::netip::AddrPort to) {
  if (closed_ || !pcb_) return util::Errorf("write udp %v: %w", local_, util::ErrClosed());
  if (!to.IsValid()) to = remote_;
  if (!to.IsValid()) return util::Errorf("write udp %v: no destination address", local_);
  if (to.addr().Is4() != local_.addr().Is4()) return util::Errorf("write udp %v->%v: address family mismatch", local_, to);
  if (data.size() > 0xffff - 8) return util::Errorf("write udp %v->%v: message too long", local_, to);
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (!p) return util::Errorf("write udp %v->%v: no buffer space available", local_, to);
  if (!data.empty()) pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
  ip_addr_t ip = ToLwip(to.addr());
  // The source is given: the interface holds no addresses of its own.
  err_t err = udp_sendto_if_src(pcb_, p, &ip, to.port(), netif_get_by_index(pcb_->netif_idx), &pcb_->local_ip);
  pbuf_free(p);
  if (err != ERR_OK) return util::Errorf("write udp %v->%v: send failed (lwIP error %d)", local_, to, int(err));
  return {};
}

boost::asio::awaitable<util::Result<std::pair<size_t, util::netip::AddrPort>>> UDPConn::ReadFrom(
    std::span<uint8_t> buffer, util::Context ctx) {
  while (queue_.empty()) {
    if (closed_ || !pcb_) co_return util::Errorf("read udp %v: %w", local_, util::ErrClosed());
    util::Error err = co_await arrived_.Wait(&ctx);
    if (err) co_return util::Errorf("read udp %v: %w", local_, err);
  }
  auto [data, from] = std::move(queue_.front());
  queue_.pop_front();
  size_t n = std::min(buffer.size(), data.size());
  std::memcpy(buffer.data(), data.data(), n);
  co_return std::make_pair(n, from);
}

util::Error UDPConn::Close() {
  if (closed_) return util::Errorf("close udp %v: %w", local_, util::ErrClosed());
  closed_ = true;
  Abandon();
  return {};
}

void UDPConn::AbandonAll(const netif* netif) {
  u8_t index = netif_get_index(netif);
  for (bool found = true; found;) {
    found = false;
    for (udp_pcb* pcb = udp_pcbs; pcb; pcb = pcb->next) {
      if (pcb->netif_idx == index && pcb->recv == &UDPConn::OnRecv) {
        static_cast<UDPConn*>(pcb->recv_arg)->Abandon();
        found = true;
        break;
      }
    }
  }
}

void UDPConn::Abandon() {
  if (pcb_) udp_remove(pcb_);
  pcb_ = nullptr;
  queue_.clear();
  arrived_.Set();  // wakes a reader, which then sees the closed socket
}

}  // namespace netstack
