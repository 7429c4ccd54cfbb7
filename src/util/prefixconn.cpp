/*
 * Serves reads from the saved prefix until it is used up, then passes each read to the inner
 * connection.
 */
#include "util/prefixconn.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

namespace util {

void PrefixedConn::StartRead(asio::mutable_buffer buffer, Handler handler) {
  if (offset_ < prefix_.size()) {
    size_t n = std::min(buffer.size(), prefix_.size() - offset_);
    std::memcpy(buffer.data(), prefix_.data() + offset_, n);
    offset_ += n;
    // Once the prefix is drained its memory is freed, so later reads go straight to the inner
    // stream.
    if (offset_ == prefix_.size()) {
      prefix_.clear();
      prefix_.shrink_to_fit();
      offset_ = 0;
    }
    // The handler is posted so that it never runs inside StartRead.
    asio::post(inner_->get_executor(), [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code(), n); });
    return;
  }
  inner_->async_read_some(buffer, std::move(handler));
}

}  // namespace util
