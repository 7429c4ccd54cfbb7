/*
 * Pipe builds two connected End objects that share one Shared state. That state holds two
 * Directions, each a byte buffer capped at limit with at most one parked read and one parked
 * write. StartRead and StartWrite park their handler and call Pump, which moves bytes from writer
 * to buffer to reader as far as room and data allow. Handlers are always posted to the executor,
 * never run inline. Close, CloseWrite and cancellation set flags or remove parked operations, then
 * pump again where needed, so waiting operations end with data, EOF, broken_pipe or
 * operation_aborted.
 */
#include "net/memnet/memnet.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

namespace memnet {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Handler = util::Conn::Handler;

// One direction of a pipe: bytes written by one end, waiting for the other.
struct Direction {
  // Bytes written but not yet read; Pump never grows this past the shared limit.
  std::string data;
  bool write_closed = false;  // the writer half-closed: EOF after the data
  bool read_closed = false;   // the reader closed: writes fail
  std::optional<std::pair<asio::mutable_buffer, Handler>> pending_read;
  std::optional<std::pair<asio::const_buffer, Handler>> pending_write;
  // Incremented on each start, so a cancellation only removes the operation it was registered for.
  uint64_t read_seq = 0, write_seq = 0;  // which operation is pending, for cancellation
};

struct Shared {
  asio::any_io_executor executor;
  size_t limit;
  // Each end writes into the other end's Direction, dir[1 - i].
  Direction dir[2];  // dir[i] is read by end i
};

// Posting keeps handlers from running inside StartRead, StartWrite or Pump while Direction state
// is half-updated.
void Complete(const asio::any_io_executor& ex, Handler h, error_code ec, size_t n) {
  asio::post(ex, [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
}

// Moves as much as can move between a pending writer and a pending reader.
void Pump(Shared& sh, Direction& d) {
  if (d.pending_write) {
    auto& [buf, h] = *d.pending_write;
    if (d.read_closed) {
      Complete(sh.executor, std::move(h), asio::error::broken_pipe, 0);
      d.pending_write.reset();
    } else if (d.data.size() < sh.limit || buf.size() == 0) {
      // The write takes only the room left. For example, with limit 4, 3 bytes buffered and a
      // 10-byte write, it completes with n = 1. A zero-length write completes with 0 even when the
      // buffer is full.
      size_t n = std::min(buf.size(), sh.limit - std::min(sh.limit, d.data.size()));
      d.data.append(static_cast<const char*>(buf.data()), n);
      Complete(sh.executor, std::move(h), {}, n);
      d.pending_write.reset();
    }
  }
  if (d.pending_read) {
    auto& [buf, h] = *d.pending_read;
    // A zero-length read completes at once with 0, even when there is no data.
    if (!d.data.empty() || buf.size() == 0) {
      size_t n = std::min(buf.size(), d.data.size());
      std::memcpy(buf.data(), d.data.data(), n);
      d.data.erase(0, n);
      Complete(sh.executor, std::move(h), {}, n);
      d.pending_read.reset();
      // The read just freed room, so a writer left parked because the buffer was full is tried
      // again.
      if (d.pending_write) Pump(sh, d);
    } else if (d.write_closed) {
      Complete(sh.executor, std::move(h), asio::error::eof, 0);
      d.pending_read.reset();
    }
  }
}

class End : public util::Conn {
 public:
  End(std::shared_ptr<Shared> sh, int side, std::string local, std::string remote)
      : sh_(std::move(sh)), side_(side), local_(std::move(local)), remote_(std::move(remote)) {}
  ~End() override { Close().IgnoreError(); }

  executor_type get_executor() override { return sh_->executor; }

  // Marks the outgoing direction so the peer reads its remaining data, then gets EOF; the Pump
  // finishes a peer read that is already waiting.
  util::Error CloseWrite() override {
    if (closed_) return util::ErrClosed();
    Direction& out = sh_->dir[1 - side_];
    out.write_closed = true;
    Pump(*sh_, out);
    return {};
  }

  // Discards unread incoming data and aborts this end's own parked read and write. It marks
  // incoming as read-closed, so the peer's writes fail with broken_pipe, and outgoing as
  // write-closed, so the peer reads any data left, then EOF. A second call returns ErrClosed.
  util::Error Close() override {
    if (closed_) return util::ErrClosed();
    closed_ = true;
    Direction& in = sh_->dir[side_];
    Direction& out = sh_->dir[1 - side_];
    in.read_closed = true;
    in.data.clear();
    if (in.pending_read) {
      Complete(sh_->executor, std::move(in.pending_read->second), asio::error::operation_aborted, 0);
      in.pending_read.reset();
    }
    if (out.pending_write) {
      Complete(sh_->executor, std::move(out.pending_write->second), asio::error::operation_aborted, 0);
      out.pending_write.reset();
    }
    out.write_closed = true;
    Pump(*sh_, in);
    Pump(*sh_, out);
    return {};
  }

  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override {
    Direction& in = sh_->dir[side_];
    // Only one read may be parked per direction. A second one completes with in_progress, and any
    // read after Close completes with bad_descriptor.
    if (closed_ || in.pending_read) {
      Complete(sh_->executor, std::move(handler), closed_ ? asio::error::bad_descriptor : asio::error::in_progress, 0);
      return;
    }
    uint64_t seq = ++in.read_seq;
    Watch(handler, [seq](Direction& d) -> std::optional<Handler> {
      if (!d.pending_read || d.read_seq != seq) return std::nullopt;
      Handler h = std::move(d.pending_read->second);
      d.pending_read.reset();
      return h;
    }, in);
    // The handler is parked first so that Pump can complete it at once if data is already
    // buffered.
    in.pending_read.emplace(buffer, std::move(handler));
    Pump(*sh_, in);
  }

  void StartWrite(asio::const_buffer buffer, Handler handler) override {
    Direction& out = sh_->dir[1 - side_];
    // Writing after this end's Close or after CloseWrite completes with broken_pipe; a second
    // concurrent write gets in_progress.
    if (closed_ || out.write_closed || out.pending_write) {
      Complete(sh_->executor, std::move(handler),
               closed_ || out.write_closed ? asio::error::broken_pipe : asio::error::in_progress, 0);
      return;
    }
    uint64_t seq = ++out.write_seq;
    Watch(handler, [seq](Direction& d) -> std::optional<Handler> {
      if (!d.pending_write || d.write_seq != seq) return std::nullopt;
      Handler h = std::move(d.pending_write->second);
      d.pending_write.reset();
      return h;
    }, out);
    out.pending_write.emplace(buffer, std::move(handler));
    Pump(*sh_, out);
  }

 private:
  // Lets the operation's cancellation slot abort it while it waits.
  template <class Take>
  void Watch(Handler& handler, Take take, Direction& d) {
    // Without a connected slot the operation can't be cancelled and ends only through Pump or
    // Close.
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (!slot.is_connected()) return;
    // The shared_ptr capture keeps Shared alive for the cancellation handler. take returns a
    // handler only if the same operation, by sequence number, is still parked.
    slot.assign([sh = sh_, take, dp = &d](asio::cancellation_type) {
      if (auto h = take(*dp)) Complete(sh->executor, std::move(*h), asio::error::operation_aborted, 0);
    });
  }

  std::shared_ptr<Shared> sh_;
  int side_;
  std::string local_, remote_;
  bool closed_ = false;
};

}  // namespace

std::pair<std::unique_ptr<util::Conn>, std::unique_ptr<util::Conn>> Pipe(boost::asio::any_io_executor executor,
                                                                         std::string addr_a, std::string addr_b,
                                                                         size_t buffer_limit) {
  auto sh = std::make_shared<Shared>();
  sh->executor = std::move(executor);
  // Clamped to at least 1; with a limit of 0 the room check would always fail, and no non-empty
  // write could ever complete.
  sh->limit = std::max<size_t>(buffer_limit, 1);
  // End 0 has addr_a as its local address and addr_b as its remote; end 1 has them the other way
  // round.
  return {std::make_unique<End>(sh, 0, addr_a, addr_b), std::make_unique<End>(sh, 1, addr_b, addr_a)};
}

}  // namespace memnet
