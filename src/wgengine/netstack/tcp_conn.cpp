/*
 * Presents lwIP TCP pcbs as util::Conn connections driven from an asio executor. A shared TCPState
 * holds the queue of received pbufs and at most one pending read and one pending write. lwIP's
 * callbacks reach that state through the raw pointer given to tcp_arg, and TryRead and TryWrite
 * complete the pending operations whenever data, acknowledgements, polls or errors arrive. TCPConn
 * is the user-facing handle that starts operations, half-closes, closes and cancels, and AdoptTCP
 * and DialTCP build one from an accepted pcb or from an outgoing connect. Every completion is
 * posted to the executor, so no handler runs inside an lwIP callback.
 */
#include "wgengine/netstack/tcp_conn.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lwip/tcp.h"
#include "util/event.h"
#include "util/format.h"
#include "util/hostport.h"
#include "wgengine/netstack/lwip_addr.h"

namespace netstack {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = util::Conn::Handler;

// Posting means a handler never runs inside the caller's frame, whether that caller is an lwIP
// callback or StartRead itself.
void Complete(const asio::any_io_executor& ex, Handler h, error_code ec, size_t n) {
  asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

// How often a dial that found no free segment tries again.
constexpr std::chrono::milliseconds kSegmentWait{20};

// Only the first character is lowered, so a reason such as "connection refused" reads naturally in
// the middle of a dial error.
std::string CodeText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// JoinHostPort puts IPv6 hosts in brackets, which gives forms such as [fd7a:115c:a1e0::2]:8080.
std::string AddrPortText(const ip_addr_t& addr, uint16_t port) {
  return util::JoinHostPort(FromLwip(addr).String(), std::to_string(port));
}

// One connection's state, shared by its Conn, its pending operations and
// (through a raw pointer, while attached) lwIP's callbacks.
struct TCPState {
  explicit TCPState(asio::any_io_executor ex) : executor(ex), connect_done(ex) {}

  struct Pending {
    asio::mutable_buffer buffer;
    Handler handler;
    // A cancellation carries the seq it was registered with, so a late cancel cannot finish a
    // newer read or write that reuses the slot.
    uint64_t seq;
  };

  asio::any_io_executor executor;
  tcp_pcb* pcb = nullptr;  // null once lwIP freed it or we let it go
  std::deque<pbuf*> rx;    // received, not yet read; still counted against the window
  size_t rx_offset = 0;    // bytes of rx.front() already read
  bool rx_eof = false;     // the peer sent FIN
  bool tx_closed = false;  // CloseWrite was called
  // Set once tcp_shutdown has queued our FIN; from then on, TryWrite fails writes with
  // broken_pipe.
  bool fin_queued = false;
  // Set by Close or Abort; operations started afterwards fail with bad_descriptor.
  bool closed = false;
  bool connected = false;
  error_code error;  // set when the connection broke
  // Set by OnConnected or by Fail; this is what DialTCP waits on.
  util::Event connect_done;
  std::optional<Pending> read, write;
  uint64_t read_seq = 0, write_seq = 0;

  // Unread pbufs are freed here, so none outlive the state.
  ~TCPState() { FreeRx(); }

  void Attach(tcp_pcb* p) {
    pcb = p;
    // lwIP keeps this raw pointer until Detach clears it.
    tcp_arg(pcb, this);
    tcp_recv(pcb, &TCPState::OnRecv);
    tcp_sent(pcb, &TCPState::OnSent);
    tcp_err(pcb, &TCPState::OnError);
    tcp_poll(pcb, &TCPState::OnPoll, 2);  // retries writes that met a full segment pool
    tcp_nagle_disable(pcb);  // forwarded bytes go out as they come
  }

  // Stops lwIP's callbacks; the pcb lives on inside lwIP (closing, or in
  // TIME_WAIT) and is freed there.
  void Detach() {
    if (!pcb) return;
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    pcb = nullptr;
  }

  void FreeRx() {
    for (pbuf* p : rx) pbuf_free(p);
    rx.clear();
    rx_offset = 0;
  }

  // Both directions have ended in order: lwIP finishes the close alone.
  void MaybeFinished() {
    // Detach only once the peer's FIN has arrived and ours is queued; lwIP then finishes the close
    // on its own.
    if (rx_eof && fin_queued) Detach();
  }

  // The first error is kept. Unread data is freed so that reads get the error, and every waiter is
  // woken, including a dial waiting on connect_done.
  void Fail(error_code ec) {
    if (!error) error = ec;
    FreeRx();
    TryRead();
    TryWrite();
    connect_done.Set();
  }

  void TryRead() {
    if (!read) return;
    // Copies from as many queued pbufs as fit, starting rx_offset bytes into the front one. For
    // example, a 100-byte read with a 60-byte front pbuf at offset 20 takes 40 bytes, frees that
    // pbuf, then goes on to the next.
    size_t want = read->buffer.size();
    size_t n = 0;
    auto* out = static_cast<uint8_t*>(read->buffer.data());
    while (n < want && !rx.empty()) {
      pbuf* p = rx.front();
      // pbuf_copy_partial takes 16-bit length and offset, so each copy is capped at 0xffff and the
      // loop copies the rest.
      size_t got = pbuf_copy_partial(p, out + n, static_cast<u16_t>(std::min<size_t>(want - n, 0xffff)),
                                     static_cast<u16_t>(rx_offset));
      n += got;
      rx_offset += got;
      if (rx_offset == p->tot_len) {
        rx.pop_front();
        pbuf_free(p);
        rx_offset = 0;
      }
    }
    // A zero-length read completes at once. Otherwise buffered bytes are delivered before a stored
    // error or EOF is reported.
    if (n > 0 || want == 0) {
      if (pcb) {
        // Only what the reader took reopens the window.
        for (size_t left = n; left > 0;) {
          auto chunk = static_cast<u16_t>(std::min<size_t>(left, 0xffff));
          // tcp_recved takes a 16-bit count, so larger reads are reported in chunks.
          tcp_recved(pcb, chunk);
          left -= chunk;
        }
      }
      Finish(read, {}, n);
    } else if (error) {
      Finish(read, error, 0);
    } else if (rx_eof) {
      Finish(read, asio::error::eof, 0);
    }
  }

  void TryWrite() {
    if (!write) return;
    // A stored error wins; a vanished pcb or a queued FIN means this direction is over.
    if (error) return Finish(write, error, 0);
    if (!pcb || fin_queued) return Finish(write, asio::error::broken_pipe, 0);
    const auto* data = static_cast<const uint8_t*>(write->buffer.data());
    size_t want = write->buffer.size(), n = 0;
    while (n < want) {
      // Each tcp_write is bounded by what is left, lwIP's free send buffer and its 16-bit length.
      // For example, 100000 bytes with a 32768-byte free buffer write 32768 bytes, and the write
      // completes short with that count.
      size_t room = std::min<size_t>({want - n, tcp_sndbuf(pcb), 0xffff});
      if (room == 0 || tcp_sndqueuelen(pcb) >= TCP_SND_QUEUELEN) break;
      // TCP_WRITE_FLAG_COPY makes lwIP copy the bytes, so the caller's buffer may be reused once
      // the handler runs.
      err_t err = tcp_write(pcb, data + n, static_cast<u16_t>(room), TCP_WRITE_FLAG_COPY);
      if (err == ERR_MEM) break;  // the poll or the next ACK retries
      if (err != ERR_OK) return Finish(write, asio::error::connection_aborted, 0);
      n += room;
    }
    // Nothing was accepted, so the write stays pending until OnSent or OnPoll calls TryWrite
    // again.
    if (n == 0 && want > 0) return;  // wait for room
    tcp_output(pcb);
    Finish(write, {}, n);
    // A CloseWrite made while this write was pending queues its FIN only now that the write is
    // done.
    if (tx_closed) QueueFin();
  }

  void QueueFin() {
    // While a write is pending the FIN waits, so that it follows all the data accepted from that
    // write.
    if (fin_queued || write || !pcb) return;
    // On failure fin_queued stays false, so the FIN can be queued by a later call.
    if (tcp_shutdown(pcb, 0, 1) != ERR_OK) return;
    fin_queued = true;
    tcp_output(pcb);
    MaybeFinished();
  }

  void Finish(std::optional<Pending>& op, error_code ec, size_t n) {
    // The optional is cleared before the handler is posted, so a new operation of the same kind
    // may start as soon as the handler runs.
    Handler h = std::move(op->handler);
    op.reset();
    Complete(executor, std::move(h), ec, n);
  }

  static err_t OnRecv(void* arg, tcp_pcb*, pbuf* p, err_t err) {
    auto* s = static_cast<TCPState*>(arg);
    if (err != ERR_OK) {
      // A segment delivered with an error is freed and ignored.
      if (p) pbuf_free(p);
      return ERR_OK;
    }
    // A null pbuf is lwIP's signal that the peer sent FIN.
    if (!p) {
      s->rx_eof = true;
      s->TryRead();
      s->MaybeFinished();
      return ERR_OK;
    }
    // The pbuf is kept, not copied, and its size holds the window shut until TryRead consumes it.
    s->rx.push_back(p);
    s->TryRead();
    return ERR_OK;
  }

  // Acknowledged data frees send buffer, so a waiting write may make progress.
  static err_t OnSent(void* arg, tcp_pcb*, u16_t) {
    static_cast<TCPState*>(arg)->TryWrite();
    return ERR_OK;
  }

  static err_t OnPoll(void* arg, tcp_pcb*) {
    static_cast<TCPState*>(arg)->TryWrite();
    return ERR_OK;
  }

  // lwIP has freed the pcb.
  static void OnError(void* arg, err_t err) {
    auto* s = static_cast<TCPState*>(arg);
    s->pcb = nullptr;
    if (err == ERR_CLSD) return;  // closed in order after both FINs
    // RST before the handshake becomes connection_refused, and after it connection_reset. Any
    // other error becomes timed_out before the handshake and connection_aborted after it.
    s->Fail(err == ERR_RST ? (s->connected ? asio::error::connection_reset : asio::error::connection_refused)
                           : (s->connected ? asio::error::connection_aborted : asio::error::timed_out));
  }

  static err_t OnConnected(void* arg, tcp_pcb*, err_t) {
    auto* s = static_cast<TCPState*>(arg);
    // DialTCP tells success from failure by connected, and only this callback sets it.
    s->connected = true;
    s->connect_done.Set();
    return ERR_OK;
  }
};

class TCPConn final : public util::Conn {
 public:
  explicit TCPConn(std::shared_ptr<TCPState> s) : s_(std::move(s)) {
    // The addresses are read once, while the pcb is still attached, so error messages can name
    // them after the pcb is gone.
    local_ = AddrPortText(s_->pcb->local_ip, s_->pcb->local_port);
    remote_ = AddrPortText(s_->pcb->remote_ip, s_->pcb->remote_port);
  }
  // Destroying the handle closes it. On a handle that is already closed, Close returns ErrClosed,
  // which is ignored here.
  ~TCPConn() override { Close().IgnoreError(); }

  executor_type get_executor() override { return s_->executor; }

  util::Error CloseWrite() override {
    // After Close this reports ErrClosed, and after a failure it reports the stored error.
    if (s_->closed) return util::Errorf("shutdown tcp %s->%s: %w", local_, remote_, util::ErrClosed());
    if (s_->error)
      return util::Error::FromCode(s_->error, util::Sprintf("shutdown tcp %s->%s: %s", local_, remote_,
                                                            CodeText(s_->error)));
    s_->tx_closed = true;
    // If a write is pending, QueueFin does nothing now, and TryWrite queues the FIN once that
    // write completes.
    s_->QueueFin();  // after a pending write, once it is done
    return {};
  }

  util::Error Close() override { return End(false); }
  util::Error Abort() override { return End(true); }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override {
    // Only one read may be pending; a second one fails with in_progress.
    if (s_->closed || s_->read) {
      Complete(s_->executor, std::move(handler),
               s_->closed ? asio::error::bad_descriptor : asio::error::in_progress, 0);
      return;
    }
    uint64_t seq = ++s_->read_seq;
    // Watch runs before the handler is moved into the state, while its cancellation slot can still
    // be read.
    Watch(handler, &TCPState::read, seq);
    s_->read.emplace(TCPState::Pending{buffer, std::move(handler), seq});
    s_->TryRead();
  }

  void StartWrite(asio::const_buffer buffer, Handler handler) override {
    // A pending write takes precedence in the error chosen; otherwise a closed handle gives
    // bad_descriptor, and a handle after CloseWrite gives broken_pipe.
    if (s_->closed || s_->write || s_->tx_closed) {
      Complete(s_->executor, std::move(handler),
               s_->write ? asio::error::in_progress
                         : (s_->closed ? asio::error::bad_descriptor : asio::error::broken_pipe),
               0);
      return;
    }
    uint64_t seq = ++s_->write_seq;
    Watch(handler, &TCPState::write, seq);
    // The buffer is stored as mutable only so it fits in Pending; TryWrite only reads from it.
    s_->write.emplace(TCPState::Pending{asio::mutable_buffer(const_cast<void*>(buffer.data()), buffer.size()),
                                        std::move(handler), seq});
    s_->TryWrite();
  }

 private:
  util::Error End(bool reset) {
    // A second Close or Abort reports ErrClosed.
    if (s_->closed) return util::Errorf("close tcp %s->%s: %w", local_, remote_, util::ErrClosed());
    s_->closed = true;
    if (tcp_pcb* pcb = s_->pcb) {
      // Detaching first keeps lwIP's callbacks, including the error callback that tcp_abort
      // invokes, away from this state.
      s_->Detach();
      // Unread data makes lwIP reset rather than close, as a host stack does.
      if (reset || tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    }
    s_->FreeRx();
    // Pending operations complete with operation_aborted.
    if (s_->read) s_->Finish(s_->read, asio::error::operation_aborted, 0);
    if (s_->write) s_->Finish(s_->write, asio::error::operation_aborted, 0);
    return {};
  }

  // Lets the operation's cancellation slot abort it while it waits.
  void Watch(Handler& handler, std::optional<TCPState::Pending> TCPState::*op, uint64_t seq) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    // The slot captures the shared state, so the state outlives a cancellation that arrives after
    // the Conn is gone.
    slot.assign([s = s_, op, seq](asio::cancellation_type) {
      auto& pending = (*s).*op;
      // The seq check ignores a slot that fires after its operation finished and another took its
      // place.
      if (pending && pending->seq == seq) s->Finish(pending, asio::error::operation_aborted, 0);
    });
  }

  std::shared_ptr<TCPState> s_;
  std::string local_, remote_;
};

}  // namespace

std::unique_ptr<util::Conn> AdoptTCP(asio::any_io_executor executor, tcp_pcb* pcb) {
  auto s = std::make_shared<TCPState>(executor);
  // An accepted pcb has already finished its handshake, so there is nothing to wait for.
  s->connected = true;
  s->Attach(pcb);
  return std::make_unique<TCPConn>(std::move(s));
}

asio::awaitable<util::Result<std::unique_ptr<util::Conn>>> DialTCP(util::Context ctx, netif* netif,
                                                                   util::netip::Addr local,
                                                                   util::netip::AddrPort remote) {
  std::string target = remote.String();
  // Connect failures read "dial tcp <target>: connect: <reason>". Context expiry reads "i/o
  // timeout", and cancellation reads "operation was canceled"; both wrap the context's error.
  auto dial_error = [&](error_code ec) {
    return util::Error::FromCode(ec, util::Sprintf("dial tcp %s: connect: %s", target, CodeText(ec)));
  };
  auto ended_error = [&](const util::Error& cause) {
    bool expired = cause.Is(util::ErrDeadlineExceeded());
    return util::Error::Wrap(
        util::Sprintf("dial tcp %s: %s", target, expired ? "i/o timeout" : "operation was canceled"), cause);
  };
  // Mixed address families fail before any pcb is made.
  if (local.Is4() != remote.addr().Is4()) co_return dial_error(asio::error::address_family_not_supported);
  if (ctx.Done()) co_return ended_error(ctx.Err());

  auto s = std::make_shared<TCPState>(co_await asio::this_coro::executor);
  tcp_pcb* pcb = tcp_new_ip_type(local.Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
  if (!pcb) co_return dial_error(asio::error::no_buffer_space);
  // Binding to the stack's netif keeps the connection's traffic on this stack's interface.
  tcp_bind_netif(pcb, netif);
  ip_addr_t local_ip = ToLwip(local), remote_ip = ToLwip(remote.addr());
  // Port 0 lets lwIP pick the local port. ERR_USE means that address and port are taken.
  if (err_t err = tcp_bind(pcb, &local_ip, 0); err != ERR_OK) {
    tcp_close(pcb);
    co_return dial_error(err == ERR_USE ? asio::error::address_in_use : asio::error::no_buffer_space);
  }
  // Attaching before the connect lets a failed handshake reach the state through OnError.
  s->Attach(pcb);
  // Segments come from one pool for all connections. When busy ones hold
  // them all, the SYN waits for one to come free (as acknowledgements
  // arrive) instead of failing the dial at once.
  for (err_t err; (err = tcp_connect(pcb, &remote_ip, remote.port(), &TCPState::OnConnected)) != ERR_OK;) {
    // On ERR_MEM the connect is retried every kSegmentWait (20 ms) until it succeeds or the
    // context ends. The CancelScope cuts a wait short when the context ends.
    if (err == ERR_MEM && !ctx.Done()) {
      asio::steady_timer wait(s->executor, kSegmentWait);
      util::CancelScope scope(ctx);
      co_await wait.async_wait(scope.token());
      if (!ctx.Done()) continue;
    }
    // Any other error, or an ended context, abandons the pcb.
    s->Detach();
    tcp_abort(pcb);
    co_return ctx.Done() ? ended_error(ctx.Err()) : dial_error(asio::error::no_buffer_space);
  }

  // Wait returns an error only when the context ends before connect_done is set.
  util::Error waited = co_await s->connect_done.Wait(&ctx);
  if (waited) {
    // The pcb may already be gone if lwIP failed it in the meantime.
    if (tcp_pcb* p = s->pcb) {
      s->Detach();
      tcp_abort(p);
    }
    co_return ended_error(waited);
  }
  // A wake without a connection means failure, and the error recorded by OnError, such as
  // connection_refused, names the cause.
  if (!s->connected || !s->pcb) co_return dial_error(s->error ? s->error : asio::error::connection_aborted);
  co_return std::unique_ptr<util::Conn>(std::make_unique<TCPConn>(std::move(s)));
}

}  // namespace netstack
