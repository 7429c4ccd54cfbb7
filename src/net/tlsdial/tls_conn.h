// A TLS stream over any util::Conn, as a util::Conn itself; shared by the
// client and server sides.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl.hpp>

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
  void StartRead(asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void StartWrite(asio::const_buffer buffer, Handler handler) override {
    stream_.async_write_some(buffer, std::move(handler));
  }

 private:
  std::unique_ptr<util::Conn> inner_;
  std::shared_ptr<ssl::context> ctx_;
  ssl::stream<Layer> stream_;
};

}  // namespace tlsdial
