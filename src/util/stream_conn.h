// Any Asio stream socket (TCP, local sockets, SSL streams over them) as a
// Conn, for code that takes connections whatever carries them.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include <boost/asio/socket_base.hpp>

#include "util/conn.h"

namespace util {

// Adapts an Asio stream to Conn by forwarding reads and writes to async_read_some and
// async_write_some. Compile-time requires checks let half-close, close and endpoint text become a
// no-op or an empty string on stream types that lack those members. Close marks the connection
// closed before closing the stream, so any second call returns ErrClosed, even when the first one
// failed. MakeStreamConn moves the stream into a heap-allocated adapter owned by the returned
// pointer.
template <class Stream>
class StreamConn final : public Conn {
 public:
  explicit StreamConn(Stream stream) : stream_(std::move(stream)) {}

  executor_type get_executor() override { return stream_.get_executor(); }
  Stream& stream() { return stream_; }

  Error CloseWrite() override {
    if constexpr (requires { stream_.shutdown(asio::socket_base::shutdown_send); }) {
      boost::system::error_code ec;
      stream_.shutdown(asio::socket_base::shutdown_send, ec);
      if (ec) return Error::FromCode(ec);
    }
    return {};
  }
  Error Close() override {
    if (closed_) return ErrClosed();
    closed_ = true;
    boost::system::error_code ec;
    if constexpr (requires { stream_.close(ec); }) stream_.close(ec);
    return ec ? Error::FromCode(ec) : Error();
  }
  std::string RemoteAddr() const override {
    if constexpr (requires { stream_.remote_endpoint(); }) return EndpointText(stream_.remote_endpoint(ignored_));
    return {};
  }
  std::string LocalAddr() const override {
    if constexpr (requires { stream_.local_endpoint(); }) return EndpointText(stream_.local_endpoint(ignored_));
    return {};
  }

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void StartWrite(asio::const_buffer buffer, Handler handler) override {
    stream_.async_write_some(buffer, std::move(handler));
  }

 private:
  template <class Endpoint>
  static std::string EndpointText(const Endpoint& e) {
    std::ostringstream out;
    out << e;
    return out.str();
  }
  Stream stream_;
  bool closed_ = false;
  mutable boost::system::error_code ignored_;
};

template <class Stream>
std::unique_ptr<Conn> MakeStreamConn(Stream stream) {
  return std::make_unique<StreamConn<Stream>>(std::move(stream));
}

}  // namespace util
