// Byte-stream connections and listeners, whatever carries them: host TCP
// sockets, mesh TCP connections of the userspace stack, in-memory pipes.
// Conn is an Asio AsyncStream (async_read_some/async_write_some with any
// completion token), so Asio's composed operations and Beast work over it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "util/errors.h"

namespace util {

namespace asio = boost::asio;

class Conn {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  virtual ~Conn() = default;
  virtual executor_type get_executor() = 0;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::mutable_buffer b) { StartRead(b, Handler(std::move(handler))); }, token,
        FirstBuffer(buffers));
  }
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, asio::const_buffer b) { StartWrite(b, Handler(std::move(handler))); }, token,
        FirstConstBuffer(buffers));
  }

  // Ends the write direction (TCP half-close); reads go on.
  virtual Error CloseWrite() = 0;
  // Ends both directions; pending operations complete with an error.
  virtual Error Close() = 0;
  // Like Close, but tells the peer that the connection broke (a TCP reset)
  // rather than that it ended in order. Streams without resets just close.
  virtual Error Abort() { return Close(); }
  // "host:port", an IPv6 host in square brackets.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;

 protected:
  virtual void StartRead(asio::mutable_buffer buffer, Handler handler) = 0;
  virtual void StartWrite(asio::const_buffer buffer, Handler handler) = 0;

 private:
  template <class Seq>
  static asio::mutable_buffer FirstBuffer(const Seq& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it)
      if (asio::mutable_buffer(*it).size() > 0) return *it;
    return {};
  }
  template <class Seq>
  static asio::const_buffer FirstConstBuffer(const Seq& seq) {
    for (auto it = asio::buffer_sequence_begin(seq); it != asio::buffer_sequence_end(seq); ++it)
      if (asio::const_buffer(*it).size() > 0) return *it;
    return {};
  }
};

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; an error wrapping ErrClosed() once closed.
  virtual asio::awaitable<Result<std::unique_ptr<Conn>>> Accept() = 0;
  // Closes the listener; a pending Accept fails with the closed error.
  virtual Error Close() = 0;
  virtual std::string Addr() const = 0;
};

}  // namespace util
