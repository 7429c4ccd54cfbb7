/*
 * Wraps a connection so that its first read looks for the early payload before any byte reaches
 * the caller. The first StartRead spawns Check, which reads nine bytes: five of magic and a
 * four-byte length. On a match, Check reads that much JSON and passes it to on_payload; otherwise
 * the nine bytes are kept as pushback. Serve then answers each read from pushback first, then from
 * a stored failure, then from the inner connection. Writes, closing and addresses pass straight to
 * the inner connection.
 */
#include "control/lx2021/early_payload.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>

#include "util/format.h"

namespace lx2021 {

namespace {

namespace asio = boost::asio;
// Compared against the first five header bytes; the next four are the length.
constexpr std::array<uint8_t, 5> kMagic = {0xFF, 0xFF, 0xFF, 'L', 'X'};

class EarlyPayloadConn final : public util::Conn {
 public:
  EarlyPayloadConn(std::unique_ptr<util::Conn> inner, std::function<util::Error(std::string)> on_payload)
      : inner_(std::move(inner)), on_payload_(std::move(on_payload)) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  util::Error CloseWrite() override { return inner_->CloseWrite(); }
  util::Error Close() override { return inner_->Close(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }

 protected:
  // The first read does no read of its own: Check finishes the caller's handler through Serve once
  // the header is settled.
  void StartRead(asio::mutable_buffer buffer, Handler handler) override {
    if (!checked_) {
      checked_ = true;
      asio::co_spawn(get_executor(), Check(buffer, std::move(handler)), asio::detached);
      return;
    }
    Serve(buffer, std::move(handler));
  }
  void StartWrite(asio::const_buffer buffer, Handler handler) override {
    inner_->async_write_some(buffer, std::move(handler));
  }

 private:
  asio::awaitable<void> Check(asio::mutable_buffer buffer, Handler handler) {
    std::array<uint8_t, 9> head;
    // async_read completes only with all nine bytes or an error. On an error, `n` counts the bytes
    // that did arrive. Those bytes are served first, and the error is kept only when nothing
    // arrived.
    auto [ec, n] = co_await asio::async_read(*inner_, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      pushback_.assign(reinterpret_cast<char*>(head.data()), n);
      if (n == 0) {
        read_error_ = ec;
        failed_ = true;
      }
    } else if (std::equal(kMagic.begin(), kMagic.end(), head.begin())) {
      // Big-endian length: for example, bytes 00 00 01 00 give 256.
      uint32_t len = (uint32_t{head[5]} << 24) | (uint32_t{head[6]} << 16) | (uint32_t{head[7]} << 8) | head[8];
      // Lengths above 10 << 20 bytes are refused before any buffer of that size is made.
      if (len > kEarlyPayloadMaxSize) {
        Fail(util::Error::New("invalid early payload length"));
      } else {
        std::string json(len, '\0');
        auto [jec, jn] = co_await asio::async_read(*inner_, asio::buffer(json), asio::as_tuple(asio::use_awaitable));
        // After a good payload nothing is pushed back, so the next bytes read are the stream
        // proper.
        if (jec) Fail(util::Error::FromCode(jec, "reading early payload: " + jec.message()));
        else if (util::Error err = on_payload_(std::move(json))) Fail(err);
      }
    } else {
      // Without the magic, all nine bytes are ordinary stream data and are returned by the next
      // reads.
      pushback_.assign(reinterpret_cast<char*>(head.data()), head.size());
    }
    Serve(buffer, std::move(handler));
  }

  // The stream interface carries only an error code; the payload's own
  // error goes to the callback's owner through `on_payload_` failing.
  void Fail(const util::Error& err) {
    failed_ = true;
    // An error that has no code becomes connection_aborted, so later reads still fail with a
    // non-zero code.
    read_error_ = err.Code() ? err.Code() : asio::error::make_error_code(asio::error::connection_aborted);
  }

  void Serve(asio::mutable_buffer buffer, Handler handler) {
    if (!pushback_.empty()) {
      // At most one buffer's worth is copied: 9 pushback bytes into a 4-byte buffer give 4 now and
      // 5 on the next read.
      size_t n = std::min(buffer.size(), pushback_.size());
      std::memcpy(buffer.data(), pushback_.data(), n);
      pushback_.erase(0, n);
      // The handler is posted rather than called, so it runs after StartRead or Check has
      // returned.
      asio::post(get_executor(), [h = std::move(handler), n]() mutable { std::move(h)(boost::system::error_code(), n); });
      return;
    }
    // Checked after pushback, so bytes that were already read reach the caller before the error
    // does.
    if (failed_) {
      asio::post(get_executor(), [h = std::move(handler), ec = read_error_]() mutable { std::move(h)(ec, 0); });
      return;
    }
    inner_->async_read_some(buffer, std::move(handler));
  }

  std::unique_ptr<util::Conn> inner_;
  std::function<util::Error(std::string)> on_payload_;
  bool checked_ = false;
  bool failed_ = false;
  boost::system::error_code read_error_;
  std::string pushback_;
};

}  // namespace

std::unique_ptr<util::Conn> WithEarlyPayload(std::unique_ptr<util::Conn> inner,
                                             std::function<util::Error(std::string json)> on_payload) {
  return std::make_unique<EarlyPayloadConn>(std::move(inner), std::move(on_payload));
}

}  // namespace lx2021
