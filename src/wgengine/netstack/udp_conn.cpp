/*
 * UDPConn wraps an lwIP UDP pcb bound to one interface. lwIP calls OnRecv with the UDPConn as its
 * argument; OnRecv copies each datagram and its sender into queue_, up to kQueueLimit, then sets
 * arrived_ and calls on_change_. ReadFrom waits on arrived_ and pops the front of the queue. Close
 * and AbandonAll both end in Abandon, which removes the pcb, empties the queue and wakes waiters
 * so that reads fail. UDPStream puts a UDPConn behind util::Conn: it keeps at most one pending
 * read in a shared State, and on_change_ drives State::TryRead to finish it, while writes go
 * straight to WriteTo and complete through a posted handler.
 */
#include "wgengine/netstack/udp_conn.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "lwip/udp.h"
#include "util/format.h"
#include "wgengine/netstack/lwip_addr.h"

namespace netstack {

util::Result<std::unique_ptr<UDPConn>> UDPConn::Bind(boost::asio::any_io_executor executor, netif* netif,
                                                     util::netip::AddrPort local, util::netip::AddrPort remote,
                                                     bool connect) {
  if (!local.addr().IsValid()) return util::Error::New("netstack: UDP bind needs a local address");
  if (remote.IsValid() && remote.addr().Is4() != local.addr().Is4())
    return util::Errorf("netstack: cannot send from %v to %v", local.addr(), remote);
  // The object is made before the pcb. If a later step fails, it is destroyed with pcb_ still
  // null, so its destructor's Close removes nothing, and each failing branch removes the pcb
  // itself.
  std::unique_ptr<UDPConn> conn(new UDPConn(executor, remote));
  udp_pcb* pcb = udp_new_ip_type(local.addr().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) return util::Error::New("netstack: out of UDP sockets");
  udp_bind_netif(pcb, netif);
  // Reuse is set only for connected sockets, so several flows of one service port can bind the
  // same local address and port.
  if (connect) ip_set_option(pcb, SOF_REUSEADDR);
  ip_addr_t ip = ToLwip(local.addr());
  if (err_t err = udp_bind(pcb, &ip, local.port()); err != ERR_OK) {
    udp_remove(pcb);
    return util::Errorf("netstack: bind udp %v: %s", local, err == ERR_USE ? "address already in use" : "failed");
  }
  if (connect) {
    if (!remote.IsValid()) {
      udp_remove(pcb);
      return util::Error::New("netstack: UDP connect needs a remote address");
    }
    ip_addr_t rip = ToLwip(remote.addr());
    if (err_t err = udp_connect(pcb, &rip, remote.port()); err != ERR_OK) {
      udp_remove(pcb);
      return util::Errorf("netstack: connect udp %v->%v: lwIP error %d", local, remote, int(err));
    }
  }
  conn->pcb_ = pcb;
  conn->local_ = util::netip::AddrPort(local.addr(), pcb->local_port);
  // The raw pointer handed to lwIP stays valid because Abandon removes the pcb before the object
  // can go away. AbandonAll also uses this callback to recognise pcbs that belong to a UDPConn.
  udp_recv(pcb, &UDPConn::OnRecv, conn.get());
  return conn;
}

UDPConn::~UDPConn() { Close().IgnoreError(); }

void UDPConn::OnRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* self = static_cast<UDPConn*>(arg);
  // Once 256 datagrams wait, new ones are freed unread, but on_change_ still runs.
  if (self->queue_.size() < kQueueLimit) {
    // tot_len covers the whole pbuf chain, so a datagram split over several pbufs is copied in one
    // piece.
    std::vector<uint8_t> data(p->tot_len);
    pbuf_copy_partial(p, data.data(), p->tot_len, 0);
    self->queue_.emplace_back(std::move(data), util::netip::AddrPort(FromLwip(*addr), port));
    self->arrived_.Set();
  }
  pbuf_free(p);
  if (self->on_change_) self->on_change_();
}

util::Error UDPConn::WriteTo(std::span<const uint8_t> data, util::netip::AddrPort to) {
  if (closed_ || !pcb_) return util::Errorf("write udp %v: %w", local_, util::ErrClosed());
  if (!to.IsValid()) to = remote_;
  if (!to.IsValid()) return util::Errorf("write udp %v: no destination address", local_);
  if (to.addr().Is4() != local_.addr().Is4()) return util::Errorf("write udp %v->%v: address family mismatch", local_, to);
  // 0xffff - 8 = 65527 is the largest payload whose length, plus the 8-byte UDP header, fits the
  // 16-bit length field; it also makes the u16_t casts below exact.
  if (data.size() > 0xffff - 8) return util::Errorf("write udp %v->%v: message too long", local_, to);
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(data.size()), PBUF_RAM);
  if (!p) return util::Errorf("write udp %v->%v: no buffer space available", local_, to);
  if (!data.empty()) pbuf_take(p, data.data(), static_cast<u16_t>(data.size()));
  ip_addr_t ip = ToLwip(to.addr());
  // The source is given: the interface holds no addresses of its own.
  err_t err = udp_sendto_if_src(pcb_, p, &ip, to.port(), netif_get_by_index(pcb_->netif_idx), &pcb_->local_ip);
  // The send leaves the pbuf to the caller, so it is freed whether or not the send succeeded.
  pbuf_free(p);
  if (err != ERR_OK) return util::Errorf("write udp %v->%v: send failed (lwIP error %d)", local_, to, int(err));
  return {};
}

boost::asio::awaitable<util::Result<std::pair<size_t, util::netip::AddrPort>>> UDPConn::ReadFrom(
    std::span<uint8_t> buffer, util::Context ctx) {
  // The loop rechecks after every wake: Abandon sets arrived_ with an empty queue, and the closed
  // check then ends the read.
  while (queue_.empty()) {
    if (closed_ || !pcb_) co_return util::Errorf("read udp %v: %w", local_, util::ErrClosed());
    util::Error err = co_await arrived_.Wait(&ctx);
    if (err) co_return util::Errorf("read udp %v: %w", local_, err);
  }
  auto [data, from] = std::move(queue_.front());
  queue_.pop_front();
  // Datagrams are cut, not split: a 1500-byte datagram read into a 1000-byte buffer gives n =
  // 1000, and the other 500 bytes are lost.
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
  // The scan restarts after each Abandon because udp_remove unlinks the pcb from udp_pcbs and
  // breaks the walk. Each pass removes one pcb, so the loop ends on the first pass that finds
  // none.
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

// Calling this twice (AbandonAll, then Close) is harmless because pcb_ is nulled. closed_ stays
// false here; ReadFrom and WriteTo fail on the null pcb_ instead.
void UDPConn::Abandon() {
  if (pcb_) udp_remove(pcb_);
  pcb_ = nullptr;
  queue_.clear();
  arrived_.Set();  // wakes a reader, which then sees the closed socket
  if (on_change_) on_change_();
}

// State sits behind a shared_ptr so a cancellation handler, which holds a copy, can still safely
// test it after the stream is gone.
class UDPStream final : public util::Conn {
 public:
  UDPStream(boost::asio::any_io_executor executor, std::unique_ptr<UDPConn> conn)
      : s_(std::make_shared<State>(executor, std::move(conn))) {
    local_ = s_->conn->LocalAddr().String();
    remote_ = s_->conn->RemoteAddr().String();
    // The raw State pointer is enough here because State owns the conn that holds this callback;
    // Close clears it before closing the conn.
    s_->conn->on_change_ = [s = s_.get()] { s->TryRead(); };
  }
  ~UDPStream() override { Close().IgnoreError(); }

  executor_type get_executor() override { return s_->executor; }
  // UDP has no half-close, so this only makes later writes fail with broken_pipe; reads go on.
  util::Error CloseWrite() override {
    if (s_->closed) return util::Errorf("shutdown udp %s: %w", local_, util::ErrClosed());
    s_->write_closed = true;
    return {};
  }
  util::Error Close() override {
    if (s_->closed) return util::Errorf("close udp %s->%s: %w", local_, remote_, util::ErrClosed());
    s_->closed = true;
    s_->conn->on_change_ = nullptr;
    s_->conn->Close().IgnoreError();
    if (s_->read) s_->Finish(boost::asio::error::operation_aborted, 0);
    return {};
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 protected:
  void StartRead(boost::asio::mutable_buffer buffer, Handler handler) override {
    // Only one read may be pending: a second one gets in_progress, and reads after Close get
    // bad_descriptor. Both are posted, never run inline.
    if (s_->closed || s_->read) {
      Post(std::move(handler), s_->closed ? boost::asio::error::bad_descriptor : boost::asio::error::in_progress, 0);
      return;
    }
    // Each read gets a sequence number so a cancellation fired for an earlier read cannot abort a
    // later one: if read 1 finished and read 2 holds seq 2, a late cancel carrying seq 1 does
    // nothing.
    uint64_t seq = ++s_->read_seq;
    auto slot = boost::asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) {
      slot.assign([s = s_, seq](boost::asio::cancellation_type) {
        if (s->read && s->read_seq == seq) s->Finish(boost::asio::error::operation_aborted, 0);
      });
    }
    s_->read.emplace(buffer, std::move(handler));
    s_->TryRead();
  }
  void StartWrite(boost::asio::const_buffer buffer, Handler handler) override {
    if (s_->closed || s_->write_closed) {
      Post(std::move(handler), s_->closed ? boost::asio::error::bad_descriptor : boost::asio::error::broken_pipe, 0);
      return;
    }
    if (buffer.size() > 0xffff - 8) return Post(std::move(handler), boost::asio::error::message_size, 0);
    util::Error err = s_->conn->WriteTo(std::span(static_cast<const uint8_t*>(buffer.data()), buffer.size()));
    // Any WriteTo failure while the pcb exists is reported as no_buffer_space; once the socket has
    // been abandoned it is connection_aborted.
    if (err) return Post(std::move(handler), s_->conn->pcb_ ? boost::asio::error::no_buffer_space
                                                            : boost::asio::error::connection_aborted, 0);
    // A datagram goes out whole, so success always reports the full buffer size.
    Post(std::move(handler), {}, buffer.size());
  }

 private:
  struct State {
    State(boost::asio::any_io_executor ex, std::unique_ptr<UDPConn> c) : executor(ex), conn(std::move(c)) {}
    boost::asio::any_io_executor executor;
    std::unique_ptr<UDPConn> conn;
    std::optional<std::pair<boost::asio::mutable_buffer, Handler>> read;
    uint64_t read_seq = 0;
    bool closed = false, write_closed = false;

    // Runs when a read starts and through on_change_ whenever a datagram arrives or the socket
    // stops; it does nothing without a pending read.
    void TryRead() {
      if (!read) return;
      auto& queue = conn->queue_;
      // Only the remote's datagrams belong to this connection.
      while (!queue.empty() && conn->remote_.IsValid() && queue.front().second != conn->remote_) queue.pop_front();
      if (!queue.empty()) {
        auto& data = queue.front().first;
        size_t n = std::min(read->first.size(), data.size());
        std::memcpy(read->first.data(), data.data(), n);
        queue.pop_front();
        return Finish({}, n);
      }
      // An empty queue with no pcb means the socket was abandoned (Abandon cleared the queue), so
      // the read fails instead of waiting forever.
      if (!conn->pcb_) Finish(boost::asio::error::connection_aborted, 0);
    }
    void Finish(boost::system::error_code ec, size_t n) {
      // read is cleared before the handler is posted, so a handler that starts the next read finds
      // the slot free. Posting keeps completions off the caller's stack, including lwIP's receive
      // callback.
      Handler h = std::move(read->second);
      read.reset();
      boost::asio::post(executor, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
    }
  };
  void Post(Handler h, boost::system::error_code ec, size_t n) {
    boost::asio::post(s_->executor, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  std::shared_ptr<State> s_;
  std::string local_, remote_;
};

std::unique_ptr<util::Conn> UDPConnAsConn(boost::asio::any_io_executor executor, std::unique_ptr<UDPConn> conn) {
  return std::make_unique<UDPStream>(std::move(executor), std::move(conn));
}

}  // namespace netstack
