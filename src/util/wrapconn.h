// A connection that hands everything to the connection it wraps; a wrapper
// overrides only what it changes.
#pragma once

#include <memory>
#include <string>

#include "util/conn.h"

namespace util {

class WrappingConn : public Conn {
 public:
  explicit WrappingConn(std::unique_ptr<Conn> inner) : inner_(std::move(inner)) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Error Close() override { return inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override {
    inner_->async_read_some(buffer, std::move(handler));
  }
  void StartWrite(asio::const_buffer buffer, Handler handler) override {
    inner_->async_write_some(buffer, std::move(handler));
  }

  std::unique_ptr<Conn> inner_;
};

}  // namespace util
