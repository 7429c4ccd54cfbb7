// A connection that first hands out bytes already read from it (by a parser
// that read ahead, or a peek that found nothing of its own), then reads on.
#pragma once

#include <memory>
#include <string>

#include "util/conn.h"
#include "util/wrapconn.h"

namespace util {

class PrefixedConn final : public WrappingConn {
 public:
  PrefixedConn(std::string prefix, std::unique_ptr<Conn> inner)
      : WrappingConn(std::move(inner)), prefix_(std::move(prefix)) {}

 protected:
  void StartRead(asio::mutable_buffer buffer, Handler handler) override;

 private:
  std::string prefix_;
  size_t offset_ = 0;
};

}  // namespace util
