// One TCP connection to an echo server (EchoServer: it answers a half-close
// with "total=N\n"), driven from both ends: a writer sends the reproducible
// pattern, paced or flat out, and a reader takes the echo back. Both streams
// are hashed with SHA-256, so the echo is checked whole, however long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

struct evp_md_ctx_st;

namespace testsupport {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(std::string_view data);
  // The digest in hex; the hash takes no more data after it.
  std::string Hex();

 private:
  evp_md_ctx_st* ctx_;
};

// The SHA-256 of the first `bytes` of the pattern an EchoStream sends: what
// an echo cut short must hash to, so that it lost only its end.
std::string PatternSha256(uint64_t bytes);

class EchoStream {
 public:
  // Takes the connected socket `fd`. Sends at most `limit` bytes, at most
  // `bytesPerSecond` a second (0: as fast as the connection takes them).
  EchoStream(int fd, uint64_t limit, uint64_t bytesPerSecond = 0);
  // Closes the socket and joins both threads.
  ~EchoStream();

  // Bytes read back so far (the echo and, at the end, the trailer).
  uint64_t received() const { return received_; }
  // Waits until at least `n` bytes came back, at most `timeout`.
  bool WaitReceived(uint64_t n, std::chrono::milliseconds timeout) const;

  struct Result {
    uint64_t sent = 0, echoed = 0;
    bool halfClosed = false;  // the writer stopped without an error and half-closed
    bool cleanEnd = false;    // the reader reached a plain end of stream
    std::string readError;    // else why it stopped
    bool trailerOk = false;   // the server counted every byte sent
    std::string sentSha256, echoedSha256;
  };
  // Stops sending (at once, or at the limit when `untilLimit`), half-closes,
  // reads the echo to its end and says what crossed.
  Result Finish(bool untilLimit);

 private:
  void Write();
  void Read();

  int fd_;
  uint64_t limit_, rate_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0}, received_{0};
  bool halfClosed_ = false, cleanEnd_ = false;
  int readErrno_ = 0;
  Sha256 sentHash_, echoedHash_;
  std::string held_;  // the last bytes read, not hashed yet: they end in the trailer
  std::thread writer_, reader_;
};

// Fails the test unless the stream half-closed, ended cleanly and came back
// whole and unchanged.
void ExpectIntact(const EchoStream::Result& r);

}  // namespace testsupport
