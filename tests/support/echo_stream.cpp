/*
 * A SHA-256 wrapper over OpenSSL's EVP digest, and EchoStream: its writer thread sends the pattern
 * from offset 0 up to the limit, paced or not, then half-closes, while its reader thread counts
 * and hashes everything that comes back. The reader leaves the last 32 bytes unhashed, because the
 * server's "total=N" trailer may be among them. Finish joins both threads, strips the trailer when
 * it names the count sent, hashes the rest and reports. The counters shared while both threads run
 * are atomics; the other fields are read only after the joins.
 */
#include "support/echo_stream.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "support/tcp.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }
void Sha256::Update(std::string_view data) { EVP_DigestUpdate(ctx_, data.data(), data.size()); }
std::string Sha256::Hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, digest, &n);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  // Each digest byte becomes two hex digits, high nibble first, so 32 bytes give 64 characters.
  for (unsigned int i = 0; i < n; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return out;
}

std::string PatternSha256(uint64_t bytes) {
  Sha256 hash;
  std::vector<uint8_t> chunk(128 * 1024);
  for (uint64_t off = 0; off < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - off));
    // Pattern gets the absolute offset, so the 128 KiB chunks join into the same bytes the writer
    // sends.
    Pattern(off, chunk.data(), n);
    hash.Update({reinterpret_cast<const char*>(chunk.data()), n});
    off += n;
  }
  return hash.Hex();
}

EchoStream::EchoStream(int fd, uint64_t limit, uint64_t bytesPerSecond)
    : fd_(fd), limit_(limit), rate_(bytesPerSecond) {
  writer_ = std::thread([this] { Write(); });
  reader_ = std::thread([this] { Read(); });
}

EchoStream::~EchoStream() {
  stop_ = true;
  // shutdown makes a send or recv that is blocked in either thread return, so the joins can
  // finish.
  shutdown(fd_, SHUT_RDWR);
  if (writer_.joinable()) writer_.join();
  if (reader_.joinable()) reader_.join();
  close(fd_);
}

void EchoStream::Write() {
  // Small chunks when paced, so the pace is even.
  std::vector<uint8_t> chunk(rate_ ? 16 * 1024 : 128 * 1024);
  const auto start = Clock::now();
  uint64_t off = 0;
  while (off < limit_ && !stop_) {
    if (rate_) {
      // The chunk at offset `off` is due off/rate seconds after the start; at 1,000,000 bytes a
      // second, offset 16384 is due after 16,384 µs.
      const auto due = start + std::chrono::microseconds(off * 1'000'000 / rate_);
      if (due > Clock::now()) std::this_thread::sleep_until(due);
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), limit_ - off));
    Pattern(off, chunk.data(), n);
    // On a send failure the writer returns without half-closing, so halfClosed_ stays false.
    if (!SendAll(fd_, chunk.data(), n)) return;
    sentHash_.Update({reinterpret_cast<const char*>(chunk.data()), n});
    off += n;
    sent_ = off;
  }
  halfClosed_ = shutdown(fd_, SHUT_WR) == 0;
}

void EchoStream::Read() {
  // The trailer is at most "total=" and 20 digits and a newline.
  constexpr size_t kHold = 32;
  std::vector<char> buf(128 * 1024);
  for (;;) {
    ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      cleanEnd_ = n == 0;
      readErrno_ = n < 0 ? errno : 0;
      return;
    }
    held_.append(buf.data(), static_cast<size_t>(n));
    // With an empty hold, a read of 100 bytes hashes the first 68 and keeps the last 32.
    if (held_.size() > kHold) {
      echoedHash_.Update(std::string_view(held_).substr(0, held_.size() - kHold));
      held_.erase(0, held_.size() - kHold);
    }
    received_ += static_cast<uint64_t>(n);
  }
}

bool EchoStream::WaitReceived(uint64_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  // Polls the atomic counter every 20 ms until it reaches `n` or the deadline passes.
  while (received_ < n) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

EchoStream::Result EchoStream::Finish(bool untilLimit) {
  // Without untilLimit the writer stops after its current chunk. The reader ends only when the
  // server closes its side.
  if (!untilLimit) stop_ = true;
  writer_.join();
  reader_.join();
  Result r;
  r.sent = sent_;
  r.halfClosed = halfClosed_;
  r.cleanEnd = cleanEnd_;
  if (readErrno_) r.readError = std::strerror(readErrno_);
  const std::string trailer = "total=" + std::to_string(r.sent) + "\n";
  // The trailer must sit at the very end and carry exactly the number of bytes the writer sent.
  r.trailerOk = held_.size() >= trailer.size() && held_.ends_with(trailer);
  const size_t echoedInHeld = r.trailerOk ? held_.size() - trailer.size() : held_.size();
  echoedHash_.Update(std::string_view(held_).substr(0, echoedInHeld));
  // Without a matching trailer, every held byte counts as echo.
  r.echoed = received_ - (held_.size() - echoedInHeld);
  r.sentSha256 = sentHash_.Hex();
  r.echoedSha256 = echoedHash_.Hex();
  return r;
}

void ExpectIntact(const EchoStream::Result& r) {
  EXPECT_TRUE(r.halfClosed);
  EXPECT_TRUE(r.cleanEnd) << "the connection broke: " << r.readError;
  EXPECT_TRUE(r.trailerOk);
  EXPECT_EQ(r.echoed, r.sent);
  EXPECT_EQ(r.echoedSha256, r.sentSha256);
}

}  // namespace testsupport
