// A connection that first hands out bytes already read from it (by a parser
// that read ahead, or a peek that found nothing of its own), then reads on.
#pragma once

#include <memory>
#include <string>

#include "util/conn.h"

namespace util {

class PrefixedConn final : public Conn {
 public:
  PrefixedConn(std::string prefix, std::unique_ptr<Conn> inner)
      : prefix_(std::move(prefix)), inner_(std::move(inner)) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  Error CloseWrite() override { return inner_->CloseWrite(); }
  Error Close() override { return inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override;
  void StartWrite(asio::const_buffer buffer, Handler handler) override {
    inner_->async_write_some(buffer, std::move(handler));
  }

 private:
  std::string prefix_;
  size_t offset_ = 0;
  std::unique_ptr<Conn> inner_;
};

}  // namespace util
