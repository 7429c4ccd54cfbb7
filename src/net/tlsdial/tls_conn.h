// A TLS stream over any util::Conn, as a util::Conn itself; shared by the
// client and server sides.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/compose.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "util/conn.h"

namespace tlsdial {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// Asio's TLS stream wants its next layer to name a lowest layer; a Conn is
// its own.
class Layer {
 public:
  using executor_type = asio::any_io_executor;
  using lowest_layer_type = Layer;
  explicit Layer(util::Conn& conn) : conn_(&conn) {}
  executor_type get_executor() { return conn_->get_executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& t) {
    return conn_->async_read_some(b, std::forward<Token>(t));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& t) {
    return conn_->async_write_some(b, std::forward<Token>(t));
  }

 private:
  util::Conn* conn_;
};

class TLSConn final : public util::Conn {
 public:
  TLSConn(std::unique_ptr<util::Conn> inner, std::shared_ptr<ssl::context> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), stream_(Layer(*inner_), *ctx_) {}

  ssl::stream<Layer>& stream() { return stream_; }
  executor_type get_executor() override { return inner_->get_executor(); }
  // TLS has no half-close the peer could tell from a truncation.
  util::Error CloseWrite() override { return util::Error::New("tls: half-close is not supported"); }
  util::Error Close() override { return inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

 protected:
  // A read hands out every whole record already received, as a socket read
  // hands out every byte already there. One record per read would let a
  // reader of small frames wake once per record: a relay then forwards
  // frame by frame, each in a record and a send of its own.
  void StartRead(asio::mutable_buffer buffer, Handler handler) override {
    asio::async_compose<Handler, void(boost::system::error_code, std::size_t)>(
        [this, buffer, started = false](auto& self, boost::system::error_code ec = {}, std::size_t n = 0) mutable {
          if (!started) {
            started = true;
            stream_.async_read_some(buffer, std::move(self));
            return;
          }
          if (!ec) n += ReadBuffered(buffer + n);
          self.complete(ec, n);
        },
        handler, stream_);
  }
  void StartWrite(asio::const_buffer buffer, Handler handler) override {
    stream_.async_write_some(buffer, std::move(handler));
  }

 private:
  // Plaintext of the records already in hand, without waiting for more.
  // TLS 1.3 only: a read there never waits on an answer of ours (TLS 1.2
  // renegotiation would), and what it may queue (the answer to a key
  // update) goes out ahead of the stream's next write. A failure stops
  // here and is met again, and reported, by the next read.
  std::size_t ReadBuffered(asio::mutable_buffer rest) {
    SSL* ssl = stream_.native_handle();
    if (SSL_version(ssl) != TLS1_3_VERSION) return 0;
    std::size_t total = 0;
    while (rest.size() > 0) {
      std::size_t got = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl, rest.data(), rest.size(), &got) != 1) break;
      total += got;
      rest += got;
    }
    ERR_clear_error();
    return total;
  }

  std::unique_ptr<util::Conn> inner_;
  std::shared_ptr<ssl::context> ctx_;
  ssl::stream<Layer> stream_;
};

}  // namespace tlsdial
